// An outage, and a near one: nothing, or almost nothing, arrived of what the
// sender's count says was sent. Each case's figures are worked out from the
// numbers its captures hold, and held in every format, and in the total both
// ways: the CSVs read together, and their reports merged.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_files.h"

namespace {

using nlohmann::json;

// Feeds generated CSV captures to the capture-report program and compares what it prints with
// figures written out by hand. A case in kOutages gives the record numbers, the --sent value and
// the expected figures; the Outage fixture writes the captures as files into a temporary
// directory, and the two parameterised tests run the program there and search or parse its output.
// JSON figures are read into lossFigures and compared as one string. The plain tests at the end
// build their own files for an empty capture without a count, for merging two empty captures, and
// for captures whose delays are left out.
struct lossFigures {
  uint64_t sent, received, lost, periods, longest;
};

// A capture of loadgen's numbers, the delays 25 to 31 us.
std::string captureOf(const std::vector<uint32_t>& numbers) {
  // No numbers give an empty string, and so an empty file: that is how a dead host's capture is
  // made.
  std::string text;
  const uint64_t start = 1797958162000000;
  for (const uint32_t number : numbers) {
    // The low 28 bits set the send time, ten microseconds a number. Their largest product,
    // 268435455 * 10 = 2684354550, still fits in 32 bits before it is added to the 64-bit start.
    const uint64_t sent = start + (number & 0xfffffff) * 10;
    // The delay follows from the number alone: number 0 gets 25 us, 6 gets 31 and 7 gets 25 again,
    // so seven numbers in a row cover the whole range.
    text += std::to_string(number) + "," + std::to_string(sent) + "," +
            std::to_string(sent + 25 + number % 7) + "\n";
  }
  return text;
}

// Steps above 1 leave gaps that count as losses: numbersFrom(0, 500, 200) ends at 99800, with 199
// numbers missing after each one kept.
std::vector<uint32_t> numbersFrom(uint32_t first, uint32_t count, uint32_t step = 1) {
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < count; ++i) {
    numbers.push_back(first + i * step);
  }
  return numbers;
}

// Three decimals, as the text report prints them: 20000 of 21000 gives "95.238%". The whole must
// not be zero; every case and stream here has sent at least 1000.
std::string percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f%%", 100.0 * static_cast<double>(part) / whole);
  return text;
}

// The figures as a JSON sequence object has them.
lossFigures fromJson(const json& sequence) {
  // The object is const, so operator[] cannot add a missing key: all five must be there. A null
  // sequence makes this throw, which is why the format test asserts is_object() first.
  return {sequence["sent"], sequence["received"], sequence["lost"], sequence["loss_periods"],
          sequence["longest_loss_period"]};
}

// Joins all five figures so that one EXPECT_EQ compares them together and a failure prints both
// sets in full.
std::string shown(const lossFigures& f) {
  return "sent " + std::to_string(f.sent) + " received " + std::to_string(f.received) + " lost " +
         std::to_string(f.lost) + " periods " + std::to_string(f.periods) + " longest " +
         std::to_string(f.longest);
}

// The cases are brace-initialised by position, so a field added or moved here means changing every
// entry of kOutages in step.
struct outageCase {
  const char* name;
  std::vector<std::vector<uint32_t>> captures;            // the numbers of each capture's records
  // Each value is passed to every run and counts for each capture read in it: the fleet's single
  // "1000" makes a total of 3000 sent over three captures.
  std::vector<std::string> sent;                          // --sent's values
  // Indexes both captures and the fixture's files, which SetUp fills in the same order.
  std::size_t shown;                                      // the capture held in every format
  lossFigures capture;                                    // its figures
  // In the order the JSON lists them, since the test compares the two lists by position.
  std::vector<std::pair<uint32_t, lossFigures>> streams;  // its streams'
  bool stream0Hint;  // nothing arrived, and --sent N is taken as stream 0's
  lossFigures total;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the object's raw
// bytes.
void PrintTo(const outageCase& c, std::ostream* out) {
  *out << c.name;
}

// Captures of {{}} mean one capture without records, not no captures. Lost is sent less received,
// and periods counts the runs of missing numbers: with only 50000 of 0 to 99999 there, 50000 are
// missing before it and 49999 after, so two periods, the longest 50000. In a total everything adds
// up but the longest, which is the largest of any capture: the fleet has 0 + 100 + 1 = 101 periods
// and a longest of 1000.
const outageCase kOutages[] = {
    {"nothing arrived, --sent N",
     {{}},
     {"100000"},
     0,
     {100000, 0, 100000, 1, 100000},
     {{0, {100000, 0, 100000, 1, 100000}}},
     true,
     {100000, 0, 100000, 1, 100000}},
    {"nothing arrived, --sent K=N",
     {{}},
     {"2=5000"},
     0,
     {5000, 0, 5000, 1, 5000},
     {{2, {5000, 0, 5000, 1, 5000}}},
     false,
     {5000, 0, 5000, 1, 5000}},
    {"nothing arrived, --sent K=FIRST+N",
     {{}},
     {"2=70+5000"},
     0,
     {5000, 0, 5000, 1, 5000},
     {{2, {5000, 0, 5000, 1, 5000}}},
     false,
     {5000, 0, 5000, 1, 5000}},
    // 0, 200, ..., 99800: 499 runs of 199 between them and 199 after the last.
    {"500 of 100,000 arrived",
     {numbersFrom(0, 500, 200)},
     {"100000"},
     0,
     {100000, 500, 99500, 500, 199},
     {{0, {100000, 500, 99500, 500, 199}}},
     false,
     {100000, 500, 99500, 500, 199}},
    {"1 of 100,000 arrived",
     {{50000}},
     {"100000"},
     0,
     {100000, 1, 99999, 2, 50000},
     {{0, {100000, 1, 99999, 2, 50000}}},
     false,
     {100000, 1, 99999, 2, 50000}},
    {"a live stream of 1,000 beside a dead K=20000",
     {numbersFrom(0, 1000)},
     {"1=20000"},
     0,
     {21000, 1000, 20000, 1, 20000},
     {{0, {1000, 1000, 0, 0, 0}}, {1, {20000, 0, 20000, 1, 20000}}},
     false,
     {21000, 1000, 20000, 1, 20000}},
    // One host lost every tenth number from 3 on (100 lone losses); one
    // received nothing.
    {"a fleet of three with one dead host",
     {numbersFrom(0, 1000),
      [] {
        std::vector<uint32_t> numbers;
        for (uint32_t n = 0; n < 1000; ++n) {
          // Drops 3, 13, ... 993, which leaves 900 numbers. No two of the dropped ones are
          // neighbours and 999 is kept, so each is a loss period of length one.
          if (n % 10 != 3)
            numbers.push_back(n);
        }
        return numbers;
      }(),
      {}},
     {"1000"},
     2,
     {1000, 0, 1000, 1, 1000},
     {{0, {1000, 0, 1000, 1, 1000}}},
     true,
     {3000, 1900, 1100, 101, 1000}},
};

// Gives each test its own directory with one CSV for each capture of the case. The program runs
// inside that directory, so files holds bare names.
class Outage : public ::testing::TestWithParam<outageCase> {
 protected:
  // capture-report with these arguments and each --sent of the case.
  programRun report(std::vector<std::string> args) {
    for (const std::string& sent : GetParam().sent) {
      // Goes in at the front, ahead of the options and file names the caller passed.
      args.insert(args.begin(), {"--sent", sent});
    }
    return runProgram(CAPTURE_REPORT_PATH, args, dir.path());
  }
  void SetUp() override {
    const outageCase& c = GetParam();
    for (std::size_t i = 0; i < c.captures.size(); ++i) {
      // Named by position, so files[i] always holds captures[i].
      files.push_back("host" + std::to_string(i) + ".csv");
      writeFile(dir.file(files.back()), captureOf(c.captures[i]));
    }
  }

  tempDirectory dir;
  std::vector<std::string> files;
};

// Runs the program once per format on the one capture picked by the case, and holds each output to
// the same figures.
TEST_P(Outage, EveryFormatCountsWhatWasSentAndLost) {
  const outageCase& c = GetParam();
  const std::string file = files[c.shown];
  const lossFigures& f = c.capture;

  const programRun text = report({file});
  ASSERT_EQ(text.status, 0) << text.err;
  // rfind(..., 0) == 0 means "starts with": the words after the count may vary without failing the
  // test.
  EXPECT_EQ(field(text.out, "sent").rfind(std::to_string(f.sent) + " (the sender's count", 0), 0u)
      << text.out;
  EXPECT_EQ(field(text.out, "lost"), std::to_string(f.lost) + " (" + percent(f.lost, f.sent) + ")");
  EXPECT_EQ(field(text.out, "loss periods").rfind(std::to_string(f.periods) + ", ", 0), 0u);
  EXPECT_NE(field(text.out, "loss periods").find("longest " + std::to_string(f.longest)),
            std::string::npos);
  EXPECT_EQ(field(text.out, "sequence figures left out"), "<no sequence figures left out>");
  const bool hinted = text.out.find(
                          "hint: nothing arrived, so the sender's count is read as "
                          "loadgen's default stream 0's") != std::string::npos;
  EXPECT_EQ(hinted, c.stream0Hint) << text.out;
  // Only the case of a live stream beside a dead one has two streams. Its second line must read
  // "stream 1: sent 20000 lost 20000 (100.000%)".
  if (c.streams.size() > 1) {
    for (const auto& [id, s] : c.streams) {
      const std::string line = "stream " + std::to_string(id) + ": sent " + std::to_string(s.sent) +
                               " lost " + std::to_string(s.lost) + " (" + percent(s.lost, s.sent) +
                               ")";
      EXPECT_NE(text.out.find("\n" + line), std::string::npos) << line << "\n" << text.out;
    }
  }

  const programRun reported = report({"--format", "json", "--label", "dead", file});
  ASSERT_EQ(reported.status, 0) << reported.err;
  const json capture = json::parse(reported.out)["captures"][0];
  ASSERT_TRUE(capture["sequence"].is_object()) << capture.dump(1);
  EXPECT_EQ(shown(fromJson(capture["sequence"])), shown(f));
  EXPECT_DOUBLE_EQ(capture["sequence"]["loss_ratio"].get<double>(),
                   static_cast<double>(f.lost) / static_cast<double>(f.sent));
  // An ASSERT, because the loop below indexes the JSON array by the case's own list.
  ASSERT_EQ(capture["streams"].size(), c.streams.size());
  for (std::size_t i = 0; i < c.streams.size(); ++i) {
    EXPECT_EQ(capture["streams"][i]["stream"], c.streams[i].first);
    EXPECT_EQ(shown(fromJson(capture["streams"][i])), shown(c.streams[i].second));
  }
  // The state, which a merge adds up.
  EXPECT_EQ(shown(fromJson(capture["state"]["sequence"])), shown(f));
  EXPECT_EQ(capture["state"]["sequence_left_out"], false);

  // The metrics formats: the capture's series, and each stream's in
  // families of their own.
  const programRun exposition = report({"--format", "prometheus", "--label", "dead", file});
  ASSERT_EQ(exposition.status, 0) << exposition.err;
  // The capture itself comes first, and its position 0 later picks the family names without
  // "stream_".
  std::vector<std::pair<std::string, lossFigures>> series = {{"{capture=\"dead\"}", f}};
  for (const auto& [id, s] : c.streams) {
    series.push_back({"{capture=\"dead\",stream=\"" + std::to_string(id) + "\"}", s});
  }
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& [labels, s] = series[i];
    for (const auto& [family, value] :
         {std::pair<std::string, std::string>{"sent", std::to_string(s.sent)},
          {"lost", std::to_string(s.lost)},
          {"loss_periods", std::to_string(s.periods)},
          {"loss_ratio", s.lost == s.sent ? "1" : ""}}) {
      // An empty value marks a ratio that is not compared as text. Only a complete loss, written
      // as "1", is looked for here; the JSON check above covers the other ratios.
      if (value.empty())
        continue;
      // The newlines on both sides pin a whole line, so a longer number or a comment line cannot
      // match. Stream 1 of the live and dead case gives
      // udp_capture_stream_lost{capture="dead",stream="1"} 20000.
      const std::string sample = "\nudp_capture_" + std::string(i == 0 ? "" : "stream_") + family +
                                 labels + " " + value + "\n";
      EXPECT_NE(exposition.out.find(sample), std::string::npos) << sample << exposition.out;
    }
  }
  const programRun influx = report({"--format", "influx", "--label", "dead", file});
  ASSERT_EQ(influx.status, 0) << influx.err;
  // The first line is the capture's own point; at(0) throws if the output has no lines.
  const std::string point = splitLines(influx.out).at(0);
  EXPECT_EQ(point.rfind("udp_capture,capture=dead ", 0), 0u) << point;
  for (const std::string& wanted :
       {",sent=" + std::to_string(f.sent) + "i,", ",lost=" + std::to_string(f.lost) + "i,",
        ",loss_periods=" + std::to_string(f.periods) + "i,",
        ",longest_loss_period=" + std::to_string(f.longest) + "i,"}) {
    // The comma before each name and the "i," after each value stop a match inside a longer field
    // name or number. They also need every one of these fields to have a neighbour on both sides.
    EXPECT_NE(point.find(wanted), std::string::npos) << wanted << "\n" << point;
  }
}

// Reads all the case's CSVs in one run, then reports each on its own and merges the JSON
// documents; both ways must give an equal "total".
TEST_P(Outage, TheTotalIsTheSameReadTogetherOrMerged) {
  const outageCase& c = GetParam();
  std::vector<std::string> args = {"--format", "json", "--label", "fleet"};
  args.insert(args.end(), files.begin(), files.end());
  const programRun together = report(args);
  ASSERT_EQ(together.status, 0) << together.err;
  const json total = json::parse(together.out)["total"];
  EXPECT_EQ(shown(fromJson(total["sequence"])), shown(c.total));
  // The live hosts' delays stand: a capture with none adds nothing to them.
  EXPECT_EQ(total["delay_us"].is_object(), c.total.received != 0) << total.dump(1);

  std::vector<std::string> merged = {"--merge"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string document = "host" + std::to_string(i) + ".json";
    const programRun reported =
        report({"--format", "json", "--label", "host-" + std::to_string(i), files[i]});
    ASSERT_EQ(reported.status, 0) << reported.err;
    writeFile(dir.file(document), reported.out);
    merged.push_back(document);
  }
  // Placed right after --merge, so that the erase below can take out exactly these two and reuse
  // the list for the text format.
  merged.insert(merged.begin() + 1, {"--format", "json"});
  // Run without report(), since the --sent count already went into each document when it was made.
  const programRun mergedJson = runProgram(CAPTURE_REPORT_PATH, merged, dir.path());
  ASSERT_EQ(mergedJson.status, 0) << mergedJson.err;
  EXPECT_EQ(json::parse(mergedJson.out)["total"], total);
  if (files.size() > 1) {
    merged.erase(merged.begin() + 1, merged.begin() + 3);
    const programRun mergedText = runProgram(CAPTURE_REPORT_PATH, merged, dir.path());
    std::vector<std::string> csvs(files.begin(), files.end());
    const programRun text = report(csvs);
    const std::size_t at = text.out.find("== total of ");
    ASSERT_NE(at, std::string::npos) << text.out;
    // A merge prints nothing but the total, so its text must equal the tail of the joint report
    // from the total's heading on.
    EXPECT_EQ(mergedText.out, text.out.substr(at));
  }
}

// ValuesIn copies the cases during static initialisation, so kOutages has to be defined above this
// in the same file.
INSTANTIATE_TEST_SUITE_P(Cases, Outage, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<outageCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must differ. Each run of other characters becomes one
                           // underscore: "nothing arrived, --sent N" turns into
                           // nothing_arrived_sent_N.
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             const char ch = *p;
                             if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                 (ch >= '0' && ch <= '9')) {
                               name += ch;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           return name;
                         });

// Without a count, nothing arrived is said, in the text and in a total.
TEST(Outage, WithoutACountNothingArrivedIsAReason) {
  // A plain TEST has no parameter and none of the fixture's members, so it makes its own directory
  // and files.
  tempDirectory dir;
  writeFile(dir.file("empty.csv"), "");
  writeFile(dir.file("live.csv"), captureOf(numbersFrom(0, 100)));
  const programRun run =
      runProgram(CAPTURE_REPORT_PATH, {"--format", "json", "empty.csv", "live.csv"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["captures"][0]["sequence"], nullptr);
  EXPECT_EQ(doc["captures"][0]["sequence_left_out"],
            "nothing arrived; --sent N counts what the sender sent, all of it then lost");
  // A total cannot count what the empty capture's sender sent.
  EXPECT_EQ(doc["total"]["sequence"], nullptr);
  EXPECT_EQ(doc["total"]["sequence_left_out"], "not every capture has them");
  // The delays need no count of what was sent, so the live capture still supplies them.
  EXPECT_TRUE(doc["total"]["delay_us"].is_object());
}

// Every empty capture has the fingerprint of no records: two dead hosts are
// two captures, told apart by label and file, not one capture twice.
TEST(Outage, TwoDeadHostsMergeAsTwo) {
  tempDirectory dir;
  writeFile(dir.file("capture.csv"), "");
  std::vector<std::string> merged = {"--merge", "--format", "json"};
  // Both reports read the same empty file, so the label is all that differs between the two
  // documents.
  for (const char* host : {"dead-1", "dead-2"}) {
    const programRun reported = runProgram(
        CAPTURE_REPORT_PATH, {"--format", "json", "--label", host, "--sent", "1000", "capture.csv"},
        dir.path());
    ASSERT_EQ(reported.status, 0) << reported.err;
    writeFile(dir.file(std::string(host) + ".json"), reported.out);
    merged.push_back(std::string(host) + ".json");
  }
  const programRun run = runProgram(CAPTURE_REPORT_PATH, merged, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json total = json::parse(run.out)["total"];
  // Sent and lost add up, but the two losses stay separate periods: 2 of them, the longest 1000
  // and not 2000.
  EXPECT_EQ(shown(fromJson(total["sequence"])), shown({2000, 0, 2000, 2, 1000}));
}

// A total's delays are those of the captures that have them; the captures
// left out for their column 2 are counted and named, the same read together
// or merged in either order.
TEST(Outage, ATotalNamesTheCapturesLeftOutForColumn2BothWays) {
  tempDirectory dir;
  writeFile(dir.file("live.csv"), captureOf(numbersFrom(0, 100)));
  std::string far, constant;
  for (uint32_t n = 0; n < 100; ++n) {
    const uint64_t received = 1797958162000000 + n * 10;
    // Sent two hours (7,200,000,000 us) before it was received, so this column 2 gives the same
    // huge delay for every record.
    far += std::to_string(n) + "," + std::to_string(received - 7'200'000'000) + "," +
           std::to_string(received) + "\n";
    // Column 2 is 0 in every record while the receive times move on.
    constant += std::to_string(n) + ",0," + std::to_string(received) + "\n";
  }
  writeFile(dir.file("z-far.csv"), far);
  writeFile(dir.file("a-zero.csv"), constant);
  // The names sort in the opposite order to the one they are given in, so the sorted list expected
  // below cannot come from argument order.
  const std::vector<std::string> csvs = {"z-far.csv", "live.csv", "a-zero.csv"};
  std::vector<std::string> args = {"--format", "json"};
  args.insert(args.end(), csvs.begin(), csvs.end());
  const programRun together = runProgram(CAPTURE_REPORT_PATH, args, dir.path());
  ASSERT_EQ(together.status, 0) << together.err;
  const json total = json::parse(together.out)["total"];
  EXPECT_EQ(total["delay_left_out"], nullptr);
  // 25 and 31 are the live capture's own bounds; a record from either of the other two would move
  // them.
  EXPECT_EQ(total["delay_us"]["min"], 25);
  EXPECT_EQ(total["delay_us"]["max"], 31);
  EXPECT_EQ(total["delay_left_out_captures"], 2);
  EXPECT_EQ(total["delay_left_out_files"], json::array({"a-zero.csv", "z-far.csv"}));
  for (std::size_t i = 0; i < csvs.size(); ++i) {
    // The label is the file name, so that a merged total can name the left-out captures just as
    // the joint run does.
    const programRun reported = runProgram(
        CAPTURE_REPORT_PATH, {"--format", "json", "--label", csvs[i], csvs[i]}, dir.path());
    writeFile(dir.file(std::to_string(i) + ".json"), reported.out);
  }
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"0.json", "1.json", "2.json"}, {"2.json", "1.json", "0.json"}}) {
    std::vector<std::string> merge = {"--merge", "--format", "json"};
    merge.insert(merge.end(), order.begin(), order.end());
    const programRun merged = runProgram(CAPTURE_REPORT_PATH, merge, dir.path());
    ASSERT_EQ(merged.status, 0) << merged.err;
    // Compares the whole total, the list of left-out files included, so the order of merging must
    // not show anywhere in it.
    EXPECT_EQ(json::parse(merged.out)["total"], total);
  }
  const programRun text = runProgram(CAPTURE_REPORT_PATH, csvs, dir.path());
  EXPECT_NE(text.out.find("\ndelay figures leave out captures whose column 2 is no send time: 2 "
                          "(a-zero.csv, z-far.csv)\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
