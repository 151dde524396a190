// The metrics formats' names, held against the expositions capture-report
// wrote before its families were walked from the figure rows: today's
// samples differ from those only by the renames, the stream rule (each
// stream's figures in families of their own) and the families added since.
// And the values that the names carry: units, timestamps and types.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_files.h"

namespace {

using nlohmann::json;

const std::string kFixtures = std::string(SOURCE_DIR) + "/tests/fixtures/metrics-1.1";

struct sampleLine {
  std::string family;
  std::map<std::string, std::string> labels;  // values as written, escapes and all
  std::string value;                          // and the timestamp after it, if any
};

std::vector<sampleLine> samplesOf(const std::string& exposition) {
  std::vector<sampleLine> samples;
  for (const std::string& line : splitLines(exposition)) {
    if (line.empty() || line[0] == '#')
      continue;
    sampleLine s;
    const std::size_t brace = line.find('{');
    s.family = line.substr(0, brace);
    std::size_t at = brace + 1;
    while (at < line.size() && line[at] != '}') {
      const std::size_t equals = line.find("=\"", at);
      if (equals == std::string::npos)
        break;
      std::size_t end = equals + 2;
      for (; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\')
          ++end;
      }
      s.labels[line.substr(at, equals - at)] = line.substr(equals + 2, end - equals - 2);
      at = end + 1 < line.size() && line[end + 1] == ',' ? end + 2 : end + 1;
    }
    s.value = at + 2 <= line.size() ? line.substr(at + 2) : "";
    samples.push_back(s);
  }
  return samples;
}

std::string shown(const sampleLine& s) {
  std::string text = s.family + "{";
  for (const auto& [name, value] : s.labels)
    text += name + "=\"" + value + "\",";
  return text + "} " + s.value;
}

// Each old name and its new one.
const std::map<std::string, std::string> kRenamed = {
    {"receive_time_steps_back", "receive_time_stepped_back"},
    {"mean_rate_datagrams_per_second", "mean_rate_per_second"},
    {"sent_datagrams", "sent"},
    {"received_datagrams", "received"},
    {"lost_datagrams", "lost"},
    {"reordered_datagrams", "reordered"},
    {"duplicate_datagrams", "duplicates"},
    {"one_way_delay_percentile_seconds", "delay_percentile_seconds"},
    {"one_way_delay_mean_seconds", "delay_mean_seconds"},
    {"one_way_delay_stddev_seconds", "delay_stddev_seconds"},
    {"one_way_delay_seconds_bucket", "delay_seconds_bucket"},
    {"one_way_delay_seconds_sum", "delay_seconds_sum"},
    {"one_way_delay_seconds_count", "delay_seconds_count"},
    {"interval_rate_datagrams_per_second", "interval_rate_per_second"},
    {"interval_lost_datagrams", "interval_lost"},
    {"interval_reordered_datagrams", "interval_reordered"},
};

// An old sample as today's exposition writes it.
sampleLine today(sampleLine s) {
  std::string name = s.family.substr(std::string("udp_capture_").size());
  // The timeline's percentiles became one family, told apart by a label.
  for (const char* p : {"50", "99"}) {
    if (name == std::string("interval_one_way_delay_p") + p + "_seconds") {
      name = "interval_delay_percentile_seconds";
      s.labels["percentile"] = p;
    }
  }
  if (const auto renamed = kRenamed.find(name); renamed != kRenamed.end())
    name = renamed->second;
  // A stream's series are families of their own.
  if (s.labels.contains("stream"))
    name = "stream_" + name;
  s.family = "udp_capture_" + name;
  return s;
}

// The families added since, each with every sample its rows give.
const std::set<std::string> kAdded = {
    // Capture-wide where several streams had only each stream's.
    "sent", "received", "lost", "loss_ratio", "loss_periods", "reordered", "reordered_ratio",
    "duplicates", "duplicate_ratio",
    // Each stream's where one stream had only the capture's.
    "stream_sent", "stream_received", "stream_lost", "stream_loss_ratio", "stream_loss_periods",
    "stream_reordered", "stream_reordered_ratio", "stream_duplicates", "stream_duplicate_ratio",
    // Figures that no family held.
    "incomplete_read", "not_read", "strays", "delays_over_an_hour", "mean_loss_period",
    "longest_loss_period", "largest_reordering_extent", "duplicates_other_send_time", "too_late",
    "delay_variation_percentile_seconds", "stream_mean_loss_period", "stream_longest_loss_period",
    "stream_largest_reordering_extent", "stream_duplicates_other_send_time", "stream_too_late",
    "stream_delay_percentile_seconds", "stream_delay_mean_seconds", "stream_delay_stddev_seconds",
    "stream_jitter_seconds"};

TEST(MetricsNames, TodaysSamplesAreTheOldOnesRenamedAndTheFamiliesAdded) {
  const struct {
    const char* fixture;
    std::vector<std::string> args;
  } cases[] = {
      {"one-stream.prom", {"--format", "prometheus", "--label", "host-1", "one-stream.csv"}},
      {"two-streams.prom",
       {"--format", "prometheus", "--label", "rack2.host-07", "two-streams.csv"}},
      {"behind.prom", {"--format", "prometheus", "--label", "behind", "behind.csv"}},
      {"hostile.prom",
       {"--format", "prometheus", "--label", "a\"} 1\nudp_capture_records{capture=\"x\\\xff",
        "one-stream.csv"}},
      {"two-streams.om",
       {"--format", "openmetrics", "--interval", "50ms", "--label", "host-1", "two-streams.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const programRun run = runProgram(CAPTURE_REPORT_PATH, c.args, kFixtures);
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> now, renamed, oldFamilies;
    std::map<std::string, std::set<std::string>> byFamily;
    for (const sampleLine& s : samplesOf(run.out)) {
      now.insert(shown(s));
      byFamily[s.family].insert(shown(s));
    }
    for (const sampleLine& s : samplesOf(readFile(kFixtures + "/" + c.fixture))) {
      const sampleLine t = today(s);
      renamed.insert(shown(t));
      oldFamilies.insert(t.family);
      EXPECT_TRUE(now.contains(shown(t))) << "missing: " << shown(t);
    }
    // A family of today's holds exactly the old samples, or is one of those
    // added, which the old exposition had none of.
    for (const auto& [family, samples] : byFamily) {
      const std::string stem = family.substr(std::string("udp_capture_").size());
      if (oldFamilies.contains(family)) {
        for (const std::string& sample : samples) {
          EXPECT_TRUE(renamed.contains(sample)) << "not in the old exposition: " << sample;
        }
      } else {
        EXPECT_TRUE(kAdded.contains(stem)) << "a family neither old nor added: " << family;
      }
    }
  }
}

// The values behind the names: the jitter in seconds, as exactly as the
// JSON's microseconds give it.
TEST(MetricsNames, TheJitterIsInSeconds) {
  const programRun json =
      runProgram(CAPTURE_REPORT_PATH, {"--format", "json", "one-stream.csv"}, kFixtures);
  const double jitterUs =
      json::parse(json.out)["captures"][0]["delay_variation_us"]["jitter"].get<double>();
  const programRun exposition = runProgram(
      CAPTURE_REPORT_PATH, {"--format", "prometheus", "--label", "h", "one-stream.csv"}, kFixtures);
  double jitter = 0;
  for (const sampleLine& s : samplesOf(exposition.out)) {
    if (s.family == "udp_capture_jitter_seconds")
      jitter = std::stod(s.value);
  }
  EXPECT_DOUBLE_EQ(jitter, jitterUs / 1e6);
  EXPECT_GT(jitter, 0);
}

// The timeline's timestamps are each row's start to the millisecond, the
// fraction from the milliseconds, not from the microseconds below them; an
// interval of exactly 1 ms is taken.
TEST(MetricsNames, TheTimelinesTimestampsAreTheRowsStartsToTheMillisecond) {
  tempDirectory dir;
  writeFile(dir.file("rows.csv"),
            "0,1797958162123400,1797958162123456\n"
            "1,1797958162124000,1797958162124456\n"
            "2,1797958162125000,1797958162125456\n");
  const programRun run = runProgram(
      CAPTURE_REPORT_PATH,
      {"--format", "openmetrics", "--interval", "1ms", "--label", "h", "rows.csv"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> stamps;
  for (const sampleLine& s : samplesOf(run.out)) {
    if (s.family == "udp_capture_interval_records")
      stamps.push_back(s.value);
  }
  EXPECT_EQ(stamps,
            (std::vector<std::string>{"1 1797958162.123", "1 1797958162.124", "1 1797958162.125"}));
}

// InfluxDB's integers carry their i: a delay below 0 in microseconds too.
TEST(MetricsNames, InfluxIntegersCarryTheirSuffix) {
  tempDirectory dir;
  writeFile(dir.file("behind.csv"),
            "0,1797958162000009,1797958162000000\n1,1797958162001000,1797958162001020\n");
  const programRun run = runProgram(
      CAPTURE_REPORT_PATH, {"--format", "influx", "--label", "h", "behind.csv"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string point = splitLines(run.out).at(0);
  for (const char* field : {",delay_min_us=-9i,", ",delay_max_us=20i,", ",records=2i,",
                            ",delay_variation_p99_us=29i,"}) {
    EXPECT_NE(point.find(field), std::string::npos) << field << "\n" << point;
  }
}

}  // namespace
