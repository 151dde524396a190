// capture-report --format ndjson, every line parsed back and held against the
// JSON report of the same captures: each figure under its metrics name, its
// value the document's, each capture's lines in order, and no total.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "report_figures.h"
#include "report_metrics.h"
#include "test_files.h"

namespace {

using nlohmann::json;

const std::string kFixtures = std::string(SOURCE_DIR) + "/tests/fixtures/";

struct run {
  json document;
  std::vector<json> lines;
  std::string out;
};

// The same captures as a JSON document and as JSON lines.
run bothOf(const std::vector<std::string>& args, int status) {
  std::vector<std::string> asJson = {"--label", "lines", "--format", "json"};
  std::vector<std::string> asLines = {"--label", "lines", "--format", "ndjson"};
  asJson.insert(asJson.end(), args.begin(), args.end());
  asLines.insert(asLines.end(), args.begin(), args.end());
  const programRun document = runProgram(CAPTURE_REPORT_PATH, asJson);
  const programRun lines = runProgram(CAPTURE_REPORT_PATH, asLines);
  EXPECT_EQ(document.status, status) << document.err;
  EXPECT_EQ(lines.status, status) << lines.err;
  EXPECT_EQ(lines.err, document.err);
  run parsed{json::parse(document.out), {}, lines.out};
  std::istringstream in(lines.out);
  for (std::string line; std::getline(in, line);) {
    const json object = json::parse(line);  // throws, and so fails, on anything but one object
    EXPECT_TRUE(object.is_object()) << line;
    for (const auto& [key, value] : object.items()) {
      EXPECT_FALSE(value.is_object()) << key << " is an object in " << line;
    }
    parsed.lines.push_back(object);
  }
  EXPECT_TRUE(lines.out.empty() || lines.out.back() == '\n');
  return parsed;
}

// Where the document holds a group's figures, from a capture's object (or a
// stream's, for a stream's line).
const json* groupObject(const json& capture, figureGroup group) {
  switch (group) {
    case figureGroup::capture:
      return &capture;
    case figureGroup::perStreamAndTotal:
      return capture["sequence"].is_null() ? nullptr : &capture["sequence"];
    case figureGroup::delay:
      return capture["delay_us"].is_null() ? nullptr : &capture["delay_us"];
    case figureGroup::delayVariation:
      return capture["delay_variation_us"].is_null() ? nullptr : &capture["delay_variation_us"];
    default:
      return nullptr;
  }
}

// A line's identity and the keys that are no figure's.
void expectIdentity(const json& line, const char* event, const json& capture) {
  EXPECT_EQ(line["event"], event);
  EXPECT_EQ(line["label"], capture["label"]);
  EXPECT_EQ(line["file"], capture["file"]);
}

// Each of the line's keys is a figure of the document's object under its
// metrics name, with the document's value, and each of the object's figures
// is on the line.
void expectFigures(const json& line, std::map<std::string, const json*> expected,
                   const std::vector<std::string>& identity) {
  for (const std::string& key : identity) {
    EXPECT_TRUE(line.contains(key)) << key;
  }
  for (const auto& [key, value] : line.items()) {
    if (std::find(identity.begin(), identity.end(), key) != identity.end()) {
      continue;
    }
    const auto found = expected.find(key);
    ASSERT_NE(found, expected.end()) << key << " is no figure of the document: " << line;
    EXPECT_EQ(value, *found->second) << key;
    expected.erase(found);
  }
  for (const auto& [key, value] : expected) {
    ADD_FAILURE() << key << " is missing from " << line;
  }
}

void expectCaptureLine(const json& line, const json& capture) {
  expectIdentity(line, "capture", capture);
  EXPECT_EQ(line["error"], capture["error"]);
  if (!capture["error"].is_null()) {
    expectFigures(line, {}, {"event", "label", "file", "error"});
    return;
  }
  EXPECT_EQ(line["fingerprint"], capture["fingerprint"]);
  EXPECT_EQ(line["interval_s"], capture.value("interval_s", json(nullptr)));
  std::map<std::string, const json*> expected;
  for (const figure& f : captureFigureTable()) {
    const json* object = f.key != nullptr ? groupObject(capture, f.group) : nullptr;
    // The capture's line holds the capture's figures; the stream figures that
    // are each stream's alone are on the streams' lines.
    if (object != nullptr &&
        !(f.group == figureGroup::perStreamAndTotal && f.metrics.streamsOnly)) {
      expected[metricFieldName(f.key, f.metrics)] = &(*object)[f.key];
    }
  }
  expectFigures(line, expected, {"event", "label", "file", "error", "fingerprint", "interval_s"});
}

void expectStreamLine(const json& line, const json& capture, const json& stream) {
  expectIdentity(line, "stream", capture);
  std::map<std::string, const json*> expected;
  for (const figure& f : captureFigureTable()) {
    if (f.key != nullptr && stream.contains(f.key) &&
        (f.group == figureGroup::perStreamAndTotal || f.group == figureGroup::perStreamOnly)) {
      expected[metricFieldName(f.key, f.metrics)] = &stream[f.key];
    }
  }
  expectFigures(line, expected, {"event", "label", "file"});
}

void expectRowLine(const json& line, const json& capture, const json& row) {
  expectIdentity(line, "row", capture);
  std::map<std::string, const json*> expected;
  for (const timelineColumn& column : timelineColumnTable()) {
    if (column.inFiles) {
      expected[metricFieldName(column.key, column.metrics)] = &row[column.key];
    }
  }
  expectFigures(line, expected, {"event", "label", "file"});
}

struct linesCase {
  const char* name;
  std::vector<std::string> args;
  int status = 0;
};

void PrintTo(const linesCase& c, std::ostream* out) {
  *out << c.name;
}

class JsonLines : public ::testing::TestWithParam<linesCase> {};

TEST_P(JsonLines, EveryLineHoldsTheJsonReportsFiguresInOrder) {
  const run both = bothOf(GetParam().args, GetParam().status);
  std::size_t at = 0;
  const auto next = [&]() -> const json& {
    static const json none;
    return at < both.lines.size() ? both.lines[at++] : none;
  };
  for (const json& capture : both.document["captures"]) {
    expectCaptureLine(next(), capture);
    // Streams in the document's order, then its rows.
    for (const json& stream : capture.value("streams", json::array())) {
      expectStreamLine(next(), capture, stream);
    }
    for (const json& row : capture.value("timeline", json::array())) {
      expectRowLine(next(), capture, row);
    }
  }
  // Nothing after the captures' lines: no total.
  EXPECT_EQ(at, both.lines.size()) << both.out;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, JsonLines,
    ::testing::Values(
        linesCase{"TwoStreamsWithTheirTimeline",
                  {"--interval", "10ms", kFixtures + "two-streams.csv"}},
        linesCase{"TwoStreamsWithoutATimeline", {kFixtures + "two-streams.csv"}},
        linesCase{"SentGiven",
                  {"--sent", "0=150", "--sent", "1=160", kFixtures + "two-streams.csv"}},
        linesCase{"NoRecords", {"--interval", "1s", kFixtures + "empty.csv"}},
        linesCase{"FarSendTimes", {"--interval", "1s", kFixtures + "far.csv"}},
        linesCase{"NoSequenceNumbers",
                  {"--sequence", "none", "--interval", "5ms", kFixtures + "two-streams.csv"}},
        linesCase{
            "EachCaptureInTurn",
            {"--interval", "20ms", kFixtures + "metrics-1.1/one-stream.csv",
             kFixtures + "metrics-1.1/two-streams.csv", kFixtures + "metrics-1.1/behind.csv"}},
        linesCase{"ACaptureThatCannotBeRead",
                  {kFixtures + "two-streams.csv", kFixtures + "no-such-capture.csv"},
                  1}),
    [](const ::testing::TestParamInfo<linesCase>& info) { return std::string(info.param.name); });

TEST(JsonLinesRefused, WithMerge) {
  tempDirectory dir;
  const std::string document = dir.file("report.json");
  writeFile(
      document,
      runProgram(CAPTURE_REPORT_PATH, {"--format", "json", kFixtures + "two-streams.csv"}).out);
  const programRun merged =
      runProgram(CAPTURE_REPORT_PATH, {"--merge", "--format", "ndjson", document});
  EXPECT_EQ(merged.status, 1);
  EXPECT_TRUE(merged.out.empty());
  EXPECT_NE(merged.err.find("--format ndjson writes each capture where it is read, and no total"),
            std::string::npos)
      << merged.err;
}

}  // namespace
