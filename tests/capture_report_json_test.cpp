// capture-report --format json, parsed back as a user's script would.
#include <gtest/gtest.h>

#include <cmath>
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
  // Mean 25; squared deviations 225 25 25 225: sd sqrt(125).
  json delays = json::parse(R"({"min": 10, "p50": 20, "p90": 40, "p99": 40,
                                "p99_9": 40, "max": 40, "mean": 25.0})");
  delays["stddev"] = std::sqrt(125.0);
  EXPECT_EQ(c["delay_us"], delays);
  EXPECT_EQ(c["delay_variation_us"]["pdv_p50"], 10);
  EXPECT_EQ(c["delay_variation_us"]["pdv_p99"], 30);
  // Transit changes 10 10 10: J = 10 (1 - (15/16)^3) = 10 * 721 / 4096.
  EXPECT_DOUBLE_EQ(c["delay_variation_us"]["jitter"].get<double>(), 1.76025390625);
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

// Every key of the document on a capture worked out by hand, so that a key
// misnamed or filled from the wrong figure shows. First copies arrive 1 ms
// apart with delays 1, 2, ..., 1000 us in arrival order: nearest-rank p50
// 500, p90 900, p99 990, p99.9 999, so no two figures coincide. Numbers 0 to
// 1005 without 100, 200-201 and 500-502 (6 lost in periods of 1, 2 and 3); 301
// before 300 (extent 1) and 701-703 before 700 (extent 3); 800 again right
// after it and 5 again at the end (2 duplicates, delay 5000 us, counted in no
// delay figure). 1,002 lines, the last at 1.001 s.
TEST(CaptureReportJson, EveryKeyOfAHandWorkedCapture) {
  constexpr uint64_t kStart = 1'797'958'162'000'000;  // 2026-12-22T16:49:22Z
  std::vector<uint32_t> order;
  const auto run = [&](uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) {
      order.push_back(n);
    }
  };
  run(0, 100), run(101, 200), run(202, 300), order.push_back(301), order.push_back(300);
  run(302, 500), run(503, 700), run(701, 704), order.push_back(700), run(704, 1006);
  ASSERT_EQ(order.size(), 1000u);
  std::string text;
  uint64_t line = 0;
  const auto add = [&](uint32_t number, uint64_t delay) {
    const uint64_t receive = kStart + 1000 * line++;
    text += std::to_string(number) + "," + std::to_string(receive - delay) + "," +
            std::to_string(receive) + "\n";
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    add(order[k], k + 1);
    if (order[k] == 800) {
      add(800, 5000);
    }
  }
  add(5, 5000);
  tempDirectory dir;
  const std::string csv = dir.file("serverhand.csv");
  writeFile(csv, text);

  // Transit 1, 2, ..., 1000: 999 changes of 1 us, J = 1 - (15/16)^999, which
  // is 1 but for 1e-28 (and the rounding of 999 steps): compared apart, below.
  const double jitter = 1.0;
  json sequence = json::parse(R"({
      "sent": 1006, "sent_from_sender": false, "beyond_sent": false, "received": 1000,
      "lost": 6, "loss_periods": 3, "mean_loss_period": 2.0, "longest_loss_period": 3,
      "reordered": 2, "largest_reordering_extent": 3, "reordering_extent_at_least": false,
      "duplicates": 2, "too_late": 0})");
  sequence["loss_ratio"] = 6.0 / 1006;
  sequence["reordered_ratio"] = 2.0 / 1000;
  sequence["duplicate_ratio"] = 2.0 / 1000;
  sequence["jitter_us"] = jitter;
  // Both copies carry another column 2 than their first copy's.
  sequence["duplicates_other_send_time"] = 2;
  json stream = sequence;
  stream["stream"] = 0;
  stream["delay_p50_us"] = 500;
  stream["delay_p99_us"] = 990;
  // Delays 1 to 1000: mean 500.5, variance (1000^2 - 1) / 12 = 83333.25.
  const double deviation = std::sqrt(83333.25);
  stream["delay_mean_us"] = 500.5;
  stream["delay_stddev_us"] = deviation;
  json expected = json::parse(R"({
      "file": null, "error": null, "records": 1002, "malformed_lines": 0, "incomplete": null,
      "first_receive_us": 1797958162000000, "first_receive_utc": "2026-12-22T16:49:22.000000Z",
      "last_receive_us": 1797958163001000, "last_receive_utc": "2026-12-22T16:49:23.001000Z",
      "duration_s": 1.001, "receive_time_stepped_back": 0, "loadgen_stream": true,
      "not_loadgen_reason": null, "sequence_left_out": null, "delay_left_out": null,
      "not_read": 0, "strays": 0, "first_stray_line": null, "delays_over_an_hour": 0,
      "first_delay_over_an_hour_line": null,
      "hints": ["2 duplicates carry another send time than their first copies', as a second sender's datagrams on the same stream do (a network's copy carries its first's): give each loadgen its own --stream K; the delays are of the first copies alone"],
      "delay_us": {"min": 1, "p50": 500, "p90": 900, "p99": 990, "p99_9": 999, "max": 1000},
      "delay_variation_us": {"pdv_p50": 499, "pdv_p99": 989},
      "interval_s": 0.5,
      "timeline": [
        {"start_us": 1797958162000000, "start_utc": "2026-12-22T16:49:22.000000Z",
         "offset_s": 0.0, "length_s": 0.5, "partial": false, "records": 500,
         "rate_per_s": 1000.0, "lost": 6, "reordered": 1,
         "delay_p50_us": 250, "delay_p99_us": 495},
        {"start_us": 1797958162500000, "start_utc": "2026-12-22T16:49:22.500000Z",
         "offset_s": 0.5, "length_s": 0.5, "partial": false, "records": 500,
         "rate_per_s": 1000.0, "lost": 0, "reordered": 1,
         "delay_p50_us": 750, "delay_p99_us": 995},
        {"start_us": 1797958163000000, "start_utc": "2026-12-22T16:49:23.000000Z",
         "offset_s": 1.0, "length_s": 0.001, "partial": true, "records": 2,
         "rate_per_s": 2000.0, "lost": 0, "reordered": 0,
         "delay_p50_us": 1000, "delay_p99_us": 1000}]})");
  expected["file"] = csv;
  expected["mean_rate_per_s"] = 1001 / 1.001;  // the gaps between the records over the duration
  expected["sequence"] = sequence;
  expected["streams"] = json::array({stream});
  expected["delay_variation_us"]["jitter"] = jitter;
  expected["delay_us"]["mean"] = 500.5;
  expected["delay_us"]["stddev"] = deviation;
  // Rows: lines 0-499 (first copies 1-500 us), 500-999 (501-999 us and the
  // second 800), 1000-1001 (1000 us and the second 5); all loss passed in row 0.

  json doc = reportOf({"--format", "json", "--interval", "0.5", "--label", "host-1", csv});
  ASSERT_EQ(doc["captures"].size(), 1u);
  // The jitter within rounding; then the hand-worked value in its place.
  for (json* report : {&doc["captures"][0], &doc["total"]}) {
    for (json* jitterAt :
         {&(*report)["sequence"]["jitter_us"], &(*report)["delay_variation_us"]["jitter"]}) {
      EXPECT_NEAR(jitterAt->get<double>(), 1.0, 1e-12);
      *jitterAt = jitter;
    }
  }
  for (json& s : doc["captures"][0]["streams"]) {
    EXPECT_NEAR(s["jitter_us"].get<double>(), 1.0, 1e-12);
    s["jitter_us"] = jitter;
  }
  json c = doc["captures"][0];
  // Its identity, and its state: the delays of the first copies (1 to 1000
  // µs, one each) summed exactly, Σd = 500500 and Σd² = 1000·1001·2001 / 6.
  EXPECT_EQ(c["label"], "host-1");
  const std::string fingerprint = c["fingerprint"].get<std::string>();
  EXPECT_EQ(fingerprint.size(), 32u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << fingerprint;
  const json& delays = c["state"]["delays"];
  EXPECT_EQ(c["state"]["version"], 3);
  EXPECT_EQ(delays["count"], 1000);
  EXPECT_EQ(delays["sum"], "500500");
  EXPECT_EQ(delays["sum_of_squares"], "333833500");
  std::string runs = "1:1";  // one run from bucket 1: a count of 1 each
  for (int i = 1; i < 1000; ++i) {
    runs += ",1";
  }
  EXPECT_EQ(delays["buckets"], runs);
  EXPECT_EQ(doc["capture_count"], 1);
  for (const char* key : {"label", "fingerprint", "state"}) {
    c.erase(key);
  }
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(c[key], value) << key;
  }
  for (const auto& [key, value] : c.items()) {
    EXPECT_TRUE(expected.contains(key)) << "a key not in the list: " << key;
  }
  // The total of one capture is that capture, less what only a file has: its
  // name, its timeline and its streams (a list of none).
  for (const char* key : {"file", "error", "interval_s", "timeline"}) {
    expected.erase(key);
  }
  expected["streams"] = json::array();
  // and more: which captures its delays leave out.
  expected["lacking"] = json::array();
  expected["delay_left_out_captures"] = 0;
  expected["delay_left_out_files"] = json::array();
  EXPECT_EQ(doc["total"], expected);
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
  // Names need not be UTF-8: a stray byte as \xNN and a backslash doubled,
  // so that distinct names stay distinct.
  EXPECT_EQ(doc["captures"][0]["file"], dir.file("a \"quoted\" \\\\name\t\\xff.csv"));
  EXPECT_EQ(doc["captures"][0]["sequence"]["received"], 2);
  const json& c = doc["captures"][1];
  EXPECT_EQ(c["loadgen_stream"], false);
  // Column 2 is 0 on both lines: the reason says so, rather than how far 0
  // lies from the receive time.
  const std::string noSendTime =
      "column 2 holds 0 on every line, so it is no send time; --send-time us (or ns) reads "
      "column 2 as send times anyway";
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
  // The total's delays are those of the captures that have them, and it
  // names the one whose column 2 is no send time.
  EXPECT_EQ(doc["total"]["loadgen_stream"], true);
  EXPECT_EQ(doc["total"]["delay_us"]["max"], doc["captures"][0]["delay_us"]["max"]);
  EXPECT_EQ(doc["total"]["delay_left_out_captures"], 1);
  EXPECT_EQ(doc["total"]["delay_left_out_files"], json::array({c["file"]}));
  // Both left out: why it is no loadgen stream is the sequence's reason.
  writeFile(dir.file("three.csv"), "0,1000,1010\n1,2000,2020\n2,3000,3030\n");
  const json neither = reportOf(
      {"--format", "json", "--sequence", "none", "--send-time", "none", dir.file("three.csv")});
  EXPECT_EQ(neither["captures"][0]["not_loadgen_reason"], "--sequence none");
  EXPECT_EQ(neither["captures"][0]["delay_left_out"], "--send-time none");
  // An empty capture: no times to give.
  writeFile(dir.file("empty.csv"), "");
  const json empty = reportOf({"--format", "json", dir.file("empty.csv")});
  EXPECT_EQ(empty["captures"][0]["records"], 0);
  EXPECT_EQ(empty["captures"][0]["first_receive_us"], nullptr);
  EXPECT_EQ(empty["captures"][0]["loadgen_stream"], false);
}

// "streams" is a list wherever there are no stream figures, so that a script
// can walk it without asking first: a capture of no records, one read with
// --sequence none, one whose column 1 is no sequence number, and the total.
TEST(CaptureReportJson, StreamsAreAnEmptyListWhereThereAreNoStreamFigures) {
  tempDirectory dir;
  writeFile(dir.file("empty.csv"), "");
  writeFile(dir.file("three.csv"), "0,1000,1010\n1,2000,2020\n2,3000,3030\n");
  writeFile(dir.file("constant.csv"), "7,1000,1010\n7,2000,2020\n7,3000,3030\n");
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{dir.file("empty.csv")}, "no records"},
      {{"--sequence", "none", dir.file("three.csv")}, "--sequence none"},
      {{dir.file("constant.csv")}, "sequence figures left out"},
      {{"--sequence", "none", dir.file("three.csv"), dir.file("empty.csv")}, "two captures"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const json doc = reportOf(args);
    for (const json& capture : doc["captures"]) {
      EXPECT_EQ(capture["sequence"], nullptr) << c.why;
      ASSERT_TRUE(capture.contains("streams")) << c.why;
      EXPECT_EQ(capture["streams"], json::array()) << c.why;
    }
    EXPECT_EQ(doc["total"]["streams"], json::array()) << c.why;
  }
}

// No name changes a line of the text report, whatever bytes it holds: the
// "== NAME" headers, and the total's line of the captures whose column 2 is
// no send time, read from CSVs or merged from documents, give each name as
// the JSON does with its control characters encoded too, and are otherwise
// those of ordinary names byte for byte. The timeline CSV's file column
// keeps the name as it is, in CSV's quotes.
TEST(CaptureReportJson, NoNameChangesALineOfTheTextReport) {
  tempDirectory dir;
  const std::string plausible = "0,1000,1010\n1,2000,2020\n3,3000,3015\n";
  const std::string far = "0,1000,7200001000\n1,2000,7200002000\n";  // column 2 two hours away
  struct {
    std::string ordinary;  // a name of the same place in the order
    std::string hostile;
    std::string shown;  // how the text report shows it
    const std::string& csv;
  } const names[] = {
      // The JSON tests': a quote, a backslash, a tab and a byte that is no UTF-8.
      {"m0.csv", "a \"quoted\" \\name\t\xff.csv", "a \"quoted\" \\\\name\\x09\\xff.csv", plausible},
      // A line feed that would forge the total's header and a figure.
      {"m2.csv", "x\n== total of 9 captures\nrecords: 1.csv",
       "x\\x0a== total of 9 captures\\x0arecords: 1.csv", far},
      // An escape sequence, the C1 CSI, DEL and a CR.
      {"m1.csv",
       "\x1b[31mred\xc2\x9b"
       "2J\x7f\r.csv",
       "\\x1b[31mred\\xc2\\x9b2J\\x7f\\x0d.csv", far},
      // UTF-8 as it is.
      {"m3.csv", "d\xc3\xa9j\xc3\xa0 vu.csv", "d\xc3\xa9j\xc3\xa0 vu.csv", plausible},
  };
  std::vector<std::string> ordinary = {"--label", "h"}, hostile = {"--label", "h"};
  uint64_t last = 7000;  // a last line of its own: captures of the same records do not merge
  for (const auto& n : names) {
    ++last;
    const std::string csv = n.csv + "7," + std::to_string(last) + "," +
                            std::to_string(last + (&n.csv == &far ? 7'200'000'000 : 10)) + "\n";
    writeFile(dir.file(n.ordinary), csv);
    writeFile(dir.file(n.hostile), csv);
    ordinary.push_back(n.ordinary);
    hostile.push_back(n.hostile);
  }
  // The ordinary report with each name as the hostile one is shown.
  const auto shown = [&](std::string report) {
    for (const auto& n : names) {
      for (std::size_t at = report.find(n.ordinary); at != std::string::npos;
           at = report.find(n.ordinary, at + n.shown.size())) {
        report.replace(at, n.ordinary.size(), n.shown);
      }
    }
    return report;
  };
  const auto run = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return runProgram(CAPTURE_REPORT_PATH, args, dir.path());
  };
  const programRun plain = run(ordinary, {});
  ASSERT_NE(plain.out.find("== m2.csv\n"), std::string::npos) << plain.out;
  ASSERT_NE(plain.out.find("no send time: 2 (m1.csv, m2.csv)\n"), std::string::npos) << plain.out;
  EXPECT_EQ(run(hostile, {}).out, shown(plain.out));

  // Merged from documents, the total names them as its documents do.
  for (const auto& [args, document] :
       {std::pair{ordinary, "ordinary.json"}, std::pair{hostile, "hostile.json"}}) {
    writeFile(dir.file(document), run(args, {"--format", "json"}).out);
  }
  const programRun mergedPlain = run({"--merge", "ordinary.json"}, {});
  ASSERT_EQ(mergedPlain.status, 0) << mergedPlain.err;
  EXPECT_EQ(run({"--merge", "hostile.json"}, {}).out, shown(mergedPlain.out));

  // The timeline CSV's file column: the name itself, quoted where CSV needs it.
  const programRun timeline = run(hostile, {"--format", "csv", "--interval", "1s"});
  EXPECT_NE(timeline.out.find("\n\"x\n== total of 9 captures\nrecords: 1.csv\","),
            std::string::npos)
      << timeline.out;
}

// Column 2 read as microseconds however far from the receive time: a delay
// of -2^63 (saturated), 2^63 + 10 below another, gives its variation and the
// clocks' line saturated too, never an overflow.
TEST(CaptureReportJson, DelaysAtTheEndsOfTheirRangeGiveSaturatedVariation) {
  tempDirectory dir;
  writeFile(dir.file("low.csv"), "0,18446744073709551615,1000\n1,1000,1010\n");
  const json doc = reportOf({"--format", "json", "--send-time", "us", dir.file("low.csv")});
  const json& c = doc["captures"][0];
  EXPECT_EQ(c["delay_us"]["min"], INT64_MIN);
  EXPECT_EQ(c["delay_variation_us"]["pdv_p50"], 0);
  EXPECT_EQ(c["delay_variation_us"]["pdv_p99"], INT64_MAX);
  const programRun text =
      runProgram(CAPTURE_REPORT_PATH, {"--send-time", "us", dir.file("low.csv")});
  EXPECT_NE(text.out.find("the receiver's is at least 9223372036854775807 us behind"),
            std::string::npos)
      << text.out;
}

// Which counts came from the sender, and hints, as a script reads them.
TEST(CaptureReportJson, SentFromSenderPerStreamAndHints) {
  tempDirectory dir;
  const std::string two = dir.file("two.csv");
  writeFile(two, "0,1000,1010\n1,2000,2010\n268435456,3000,3010\n268435457,4000,4010\n");
  const json some = reportOf({"--format", "json", "--sent", "1=4", two});
  const json& c = some["captures"][0];
  EXPECT_EQ(c["sequence"]["sent_from_sender"], false);
  EXPECT_EQ(c["streams"][0]["sent_from_sender"], false);
  EXPECT_EQ(c["streams"][1]["sent_from_sender"], true);
  EXPECT_EQ(c["streams"][1]["sent"], 4);
  EXPECT_EQ(c["hints"], json::array());
  EXPECT_EQ(some["total"]["sequence"]["sent_from_sender"], false);
  EXPECT_EQ(some["total"]["streams"], json::array());
  const std::string another = dir.file("another.csv");  // the same lines, another capture
  writeFile(another, readFile(two));
  const json every = reportOf({"--format", "json", "--sent", "2", two, another});
  EXPECT_EQ(every["captures"][1]["sequence"]["sent_from_sender"], true);
  EXPECT_EQ(every["total"]["sequence"]["sent_from_sender"], true);

  const std::string wrap = dir.file("wrap.csv");
  writeFile(wrap, "4294967294,1000,1010\n4294967295,2000,2010\n0,3000,3010\n1,4000,4010\n");
  const json hinted = reportOf({"--format", "json", wrap});
  ASSERT_EQ(hinted["captures"][0]["hints"].size(), 1u);
  EXPECT_NE(hinted["captures"][0]["hints"][0].get<std::string>().find("--sequence counter"),
            std::string::npos);
  EXPECT_EQ(hinted["total"]["hints"], json::array());
}

}  // namespace
