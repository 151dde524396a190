// capture-report --format prometheus: an exposition that the real promtool
// accepts, whose label values name the capture exactly, whatever its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "receiver.h"
#include "test_files.h"

namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

// Each sample line's name and its capture label's value as the format
// escapes it, read back.
struct seriesLine {
  std::string name;
  std::string capture;  // unescaped
  std::string rest;     // the labels after it
};

std::vector<seriesLine> seriesOf(const std::string& exposition) {
  std::vector<seriesLine> lines;
  for (const std::string& line : splitLines(exposition)) {
    if (line.empty() || line[0] == '#')
      continue;
    seriesLine s;
    const std::size_t brace = line.find("{capture=\"");
    if (brace == std::string::npos) {
      lines.push_back({line, "<no capture label>", ""});
      continue;
    }
    s.name = line.substr(0, brace);
    std::size_t i = brace + 10;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        s.capture += line[i] == 'n' ? '\n' : line[i];
      } else {
        s.capture += line[i];
      }
    }
    s.rest = line.substr(i + 1);
    lines.push_back(s);
  }
  return lines;
}

// The name as the formats encode it: a backslash doubled, byte 0xff (the
// only stray byte the cases hold) as \xff.
std::string encoded(const std::string& name) {
  std::string text;
  for (const char c : name) {
    text += c == '\\' ? "\\\\" : c == '\xff' ? "\\xff" : std::string(1, c);
  }
  return text;
}

struct captureCase {
  const char* what;
  std::string label;
  std::string csv;
  bool negative;  // a delay below 0: no histogram of the one-way delay
};

std::vector<captureCase> cases() {
  const uint64_t t = 1'797'960'878'788'500;
  std::string one, two, behind;
  for (uint64_t i = 0; i < 500; ++i) {
    if (i % 37 == 5)
      continue;
    one += std::to_string(i) + "," + std::to_string(t + i * 1000) + "," +
           std::to_string(t + i * 1000 + 40 + i % 300) + "\n";
    two += std::to_string((i % 2) << 28 | i / 2) + "," + std::to_string(t + i * 1000) + "," +
           std::to_string(t + i * 1000 + 2'000'000 + i * 997) + "\n";
    behind += std::to_string(i) + "," + std::to_string(t + i * 1000 + 300) + "," +
              std::to_string(t + i * 1000 + i % 600) + "\n";
  }
  return {
      {"one stream", "host-1", one, false},
      {"two streams, delays past a second", "rack2.host-07", two, false},
      {"delays below 0", "behind", behind, true},
      {"a hostile name", "a\"} 1\nudp_capture_records{capture=\"x\\\xff", one, false},
  };
}

TEST(Prometheus, TheExpositionNamesEachCaptureByItsLabelAlone) {
  tempDirectory dir;
  for (const captureCase& c : cases()) {
    writeFile(dir.file("c.csv"), c.csv);
    const programRun run = runProgram(
        CAPTURE_REPORT_PATH, {"--format", "prometheus", "--label", c.label, "c.csv"}, dir.path());
    ASSERT_EQ(run.status, 0) << c.what << run.err;
    std::set<std::string> names;
    for (const seriesLine& s : seriesOf(run.out)) {
      // Every series is the capture's, and the label reads back as the name
      // encoded (\xNN for a byte that is not UTF-8, a backslash doubled).
      EXPECT_EQ(s.name.rfind("udp_capture_", 0), 0u) << c.what << ": " << s.name;
      EXPECT_EQ(s.capture, encoded(c.label)) << c.what;
      names.insert(s.name);
    }
    EXPECT_TRUE(names.contains("udp_capture_delay_variation_seconds_sum")) << c.what;
    EXPECT_EQ(names.contains("udp_capture_delay_seconds_sum"), !c.negative) << c.what;
    EXPECT_TRUE(names.contains("udp_capture_delay_mean_seconds")) << c.what;
  }
  // Two captures would be one series under one label.
  writeFile(dir.file("a.csv"), cases()[0].csv);
  writeFile(dir.file("b.csv"), cases()[1].csv);
  const programRun two =
      runProgram(CAPTURE_REPORT_PATH, {"--format", "prometheus", "a.csv", "b.csv"}, dir.path());
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_NE(two.err.find("two captures of one label would be one series"), std::string::npos)
      << two.err;
}

// The value of the capture's one series of the family, or "" without one.
std::string valueOf(const std::string& exposition, const std::string& family) {
  for (const seriesLine& s : seriesOf(exposition)) {
    if (s.name == "udp_capture_" + family)
      return s.rest.substr(s.rest.rfind(' ') + 1);
  }
  return "";
}

TEST(Prometheus, AReportWithFiguresOfAPartSaysSoInItsOwnGauges) {
  // Status 1 with figures: a push of such a report is told from a good one
  // by these two gauges alone.
  tempDirectory dir;
  std::string whole;
  for (int i = 0; i < 100'000; ++i)  // 2.5 MB: the read of its second block fails
    whole += std::to_string(i) + ",1797958162000000,1797958162000010\n";
  writeFile(dir.file("whole.csv"), whole);
  writeFile(dir.file("bad.csv"), "0,100,110\nx\n2,300,310\n3,400\n");
  struct {
    const char* what;
    const char* file;
    std::vector<std::string> shim;  // how standard input's read fails, if it does
    int status;
    const char* malformed;
    const char* incomplete;
  } const reads[] = {
      {"read whole", "whole.csv", {}, 0, "0", "0"},
      {"malformed lines", "bad.csv", {}, 1, "2", "0"},
      {"a read that fails part-way", "whole.csv", {"SHIM_STDIN_READ_FAIL=2:5"}, 1, "0", "1"},
  };
  for (const auto& r : reads) {
    launchOptions options = r.shim.empty() ? launchOptions{} : withFaultShim(r.shim);
    std::vector<std::string> args = {"--format", "prometheus", "--label", "h", r.file};
    if (!r.shim.empty()) {
      options.standardInput = dir.file(r.file);
      args.back() = "-";
    }
    const programRun run = runProgram(CAPTURE_REPORT_PATH, args, dir.path(), options);
    EXPECT_EQ(run.status, r.status) << r.what << "\n" << run.err;
    EXPECT_EQ(valueOf(run.out, "malformed_lines"), r.malformed) << r.what;
    EXPECT_EQ(valueOf(run.out, "incomplete_read"), r.incomplete) << r.what;
    EXPECT_NE(valueOf(run.out, "records"), "0") << r.what;
  }
}

TEST(Prometheus, PromtoolAcceptsTheExposition) {
  if (access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " is missing (Debian: prometheus; tools/install-deps metrics)";
  }
  tempDirectory dir;
  for (const captureCase& c : cases()) {
    writeFile(dir.file("c.csv"), c.csv);
    const programRun run = runProgram(
        CAPTURE_REPORT_PATH, {"--format", "prometheus", "--label", c.label, "c.csv"}, dir.path());
    writeFile(dir.file("c.prom"), run.out);
    launchOptions fromFile;
    fromFile.standardInput = dir.file("c.prom");
    const programRun checked = runProgram(kPromtool, {"check", "metrics"}, dir.path(), fromFile);
    EXPECT_EQ(checked.status, 0) << c.what << "\n" << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << c.what;
  }
}

}  // namespace
