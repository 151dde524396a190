// Every name a user meets in the programs' output (each long option of a
// --help, each key of the JSON documents, each figure of the text report)
// is named in the man pages as installed, so that a page that is cut or
// moved cannot silently drop one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "sweep_fixtures.h"
#include "test_files.h"
#include "udp_sender.h"

namespace {

using nlohmann::json;

// A man page's source as a reader sees its words: font changes, quoting and
// the macros' own names dropped, the arguments of the alternating-font macros
// run together as they print, and every run of blanks and line ends one space.
std::string pageWords(const std::string& roff) {
  std::string words;
  std::istringstream lines(roff);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".\\\""))
      continue;  // a comment
    bool runTogether = false;
    if (line.starts_with(".")) {
      const size_t end = line.find(' ');
      const std::string macro = line.substr(1, end == std::string::npos ? end : end - 1);
      runTogether = macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                    std::string("BIR").find(macro[1]) != std::string::npos;
      line = end == std::string::npos ? "" : line.substr(end + 1);
    }
    std::string text;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ' ' && runTogether && !quoted) {
        // the alternating macros print their arguments with no space between
      } else if (c == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        if (e == 'f') {
          i += line[i + 1] == '[' ? line.find(']', i) - i : line[i + 1] == '(' ? 3 : 1;
        } else if (e == '(') {
          const std::string glyph = line.substr(i + 1, 2);
          text += glyph == "mi" ? "-" : glyph == "aq" ? "'" : glyph == "dq" ? "\"" : " ";
          i += 2;
        } else if (e == '-' || e == 'e') {
          text += e == '-' ? '-' : '\\';
        } else if (e == '~' || e == ' ') {
          text += ' ';
        }  // \& and the rest print nothing
      } else {
        text += c;
      }
    }
    words += text + ' ';
  }
  std::string collapsed;
  for (const char c : words) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!collapsed.empty() && collapsed.back() != ' ')
        collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  return collapsed;
}

bool partOfAName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Whether the words name it whole: not as a piece of a longer name.
bool names(const std::string& words, const std::string& name) {
  for (size_t at = words.find(name); at != std::string::npos; at = words.find(name, at + 1)) {
    const size_t after = at + name.size();
    if ((at == 0 || !partOfAName(words[at - 1])) &&
        (after == words.size() || !partOfAName(words[after]))) {
      return true;
    }
  }
  return false;
}

// The pages as `cmake --install` puts them, read once for the whole binary.
const std::map<std::string, std::string>& installedPages() {
  static const std::map<std::string, std::string> pages = [] {
    static tempDirectory prefix;
    const programRun install =
        runProgram(CMAKE_COMMAND, {"--install", BINARY_DIR, "--prefix", prefix.path()});
    EXPECT_EQ(install.status, 0) << install.out << install.err;
    std::map<std::string, std::string> read;
    const std::string folder = prefix.path() + "/share/man/man1";
    for (const std::string& name : filesIn(folder)) {
      const programRun unpacked = runProgram("/bin/gzip", {"-dc", folder + "/" + name});
      EXPECT_EQ(unpacked.status, 0) << unpacked.err;
      read[name.substr(0, name.find('.'))] = pageWords(unpacked.out);
    }
    return read;
  }();
  return pages;
}

// Each name that the page does not name, for a message that lists them all.
std::vector<std::string> unnamed(const std::string& page, const std::set<std::string>& wanted) {
  const auto found = installedPages().find(page);
  if (found == installedPages().end())
    return {"the page " + page + " itself"};
  std::vector<std::string> missing;
  for (const std::string& name : wanted) {
    if (!names(found->second, name))
      missing.push_back(name);
  }
  return missing;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += "\n  " + name;
  return text;
}

std::set<std::string> longOptionsOfHelp(const std::string& program) {
  const programRun help = runProgram(program, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::set<std::string> options;
  // "--" and a lowercase name, its words joined by "-".
  const std::string& text = help.out;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() &&
           (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
      ++end;
    }
    while (end > at + 2 && text[end - 1] == '-')
      --end;
    if (end > at + 2 && text[at + 2] != '-')
      options.insert(text.substr(at, end - at));
    at = end - 2;
  }
  EXPECT_FALSE(options.empty()) << help.out;
  return options;
}

void addKeys(const json& value, std::set<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      keys.insert(key);
      addKeys(inner, keys);
    }
  } else if (value.is_array()) {
    for (const json& inner : value)
      addKeys(inner, keys);
  }
}

// The captures the report's names are gathered from, which together show
// several streams, a timeline, every reason for leaving figures out and the
// rarer lines: a hint, a clock behind, a step back, a malformed line.
struct fixtureSet {
  tempDirectory folder;
  std::vector<std::vector<std::string>> reports;  // capture-report's arguments, one run each

  fixtureSet() {
    const uint64_t t = 1'797'960'878'788'500;
    std::string streams;  // two streams with a loss each, a straggler, a delay below 0
    for (uint64_t i = 0; i < 300; ++i) {
      if (i == 40)
        continue;
      for (uint64_t stream = 0; stream < 2; ++stream) {
        const uint64_t number = stream << 28 | (i == 99 ? 101 : i == 101 ? 99 : i);
        streams += std::to_string(number) + "," + std::to_string(t + i * 1000 - 50 * stream) + "," +
                   std::to_string(t + i * 1000 + 20 - (i == 7 ? 3000 : 0)) + "\n";
      }
    }
    streams += "not,a,line\n";
    writeFile(folder.file("streams.csv"), streams);
    // Sparse numbers, and send times an hour away from their receive times.
    std::string sparse;
    for (uint64_t i = 0; i < 20; ++i) {
      sparse += std::to_string(i * 100'000) + ",5," + std::to_string(t + i * 200'000) + "\n";
    }
    writeFile(folder.file("sparse.csv"), sparse);
    // The same number on every line: a counter the receiver does not store.
    std::string constant;
    for (uint64_t i = 0; i < 5; ++i)
      constant += "7," + std::to_string(t + i) + "," + std::to_string(t + i) + "\n";
    writeFile(folder.file("constant.csv"), constant);
    // Two loadgen streams whose numbers meet at 2^28 but that kept arriving
    // side by side: two senders, not one counter.
    std::string concurrent;
    for (uint64_t i = 0; i < 3000; ++i) {
      concurrent += std::to_string((1u << 28) - 3000 + i) + "," + std::to_string(t + 2 * i) + "," +
                    std::to_string(t + 2 * i + 30) + "\n";
      concurrent += std::to_string((1u << 28) + i) + "," + std::to_string(t + 2 * i + 1) + "," +
                    std::to_string(t + 2 * i + 31) + "\n";
    }
    writeFile(folder.file("concurrent.csv"), concurrent);
    writeFile(folder.file("empty.csv"), "");
    // A sweep of four steps, the third lossy, and its summary; read beside
    // a capture of another kind (the total leaves the steps out) and one
    // whose numbers are no streams' (no result).
    const sweepCapture sweep = lossyThirdStep();
    writeFile(folder.file("sweep.csv"), sweep.csv);
    writeFile(folder.file("sweep.json"), sweep.summary.dump());

    const std::string s = folder.file("streams.csv");
    reports = {
        {"--interval", "50ms", "--sent", "1=400", s, folder.file("constant.csv"),
         folder.file("empty.csv"), folder.file("missing.csv")},
        {"--interval", "1us", folder.file("sparse.csv"), folder.file("concurrent.csv")},
        {"--sent", "5+300", "--sequence", "counter", s},
        {"--sequence", "none", "--send-time", "none", s},
        {"--steps", folder.file("sweep.json"), folder.file("sweep.csv"), s,
         folder.file("sparse.csv")},
    };
  }
};

// The check itself: it sees a name that a page lacks, a name inside a longer
// one, and a page that is missing, or every test below could pass by
// checking nothing.
TEST(ManPages, TheCheckSeesANameThatAPageLacks) {
  EXPECT_TRUE(names(pageWords(".B \\-\\-sent\n"), "--sent"));
  EXPECT_TRUE(names(pageWords(".BR \\-\\-sent ,\nmore\n"), "--sent"));
  EXPECT_TRUE(names(pageWords(".BI \\-\\-plot \" FILE\"\n"), "--plot"));
  EXPECT_FALSE(names(pageWords(".B \\-\\-sentinel\n"), "--sent"));
  EXPECT_FALSE(names(pageWords("the x\\-\\-sent option\n"), "--sent"));
  EXPECT_FALSE(names("", "--sent"));
  ASSERT_FALSE(installedPages().empty());
  for (const auto& [page, words] : installedPages()) {
    EXPECT_FALSE(names(words, "--no-such-option")) << page;
    EXPECT_EQ(unnamed(page, {"--no-such-option", "--help"}),
              std::vector<std::string>{"--no-such-option"})
        << page;
  }
  EXPECT_EQ(unnamed("no-such-page", {"--help"}),
            std::vector<std::string>{"the page no-such-page itself"});
  // A doubled backslash prints a backslash and the letter after it: "\\exNN"
  // showed as "\exNN" where "\xNN" was meant.
  for (const char* page : {"udp-capture", "loadgen", "capture-report"}) {
    EXPECT_EQ(readFile(SOURCE_DIR "/doc/" + std::string(page) + ".1").find("\\\\"),
              std::string::npos)
        << page;
  }
}

TEST(ManPages, NameEveryLongOptionOfEachProgramsHelp) {
  const std::pair<const char*, std::string> programs[] = {{"udp-capture", SERVER_PATH},
                                                          {"loadgen", LOADGEN_PATH},
                                                          {"capture-report", CAPTURE_REPORT_PATH}};
  for (const auto& [page, program] : programs) {
    const std::vector<std::string> missing = unnamed(page, longOptionsOfHelp(program));
    EXPECT_TRUE(missing.empty()) << page << "(1) does not name" << listed(missing);
  }
}

TEST(ManPages, NameEveryKeyOfTheJsonDocuments) {
  fixtureSet fixtures;
  std::set<std::string> reportKeys;
  for (std::vector<std::string> args : fixtures.reports) {
    args.insert(args.begin(), {"--format", "json"});
    const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
    addKeys(json::parse(report.out), reportKeys);
  }
  // What the fixtures are there to show.
  for (const char* key : {"streams", "timeline", "timeline_left_out", "stream", "delay_p50_us",
                          "steps", "result", "steps_left_out", "sweep_left_out"}) {
    EXPECT_TRUE(reportKeys.contains(key)) << key;
  }
  std::vector<std::string> missing = unnamed("capture-report", reportKeys);
  EXPECT_TRUE(missing.empty()) << "capture-report(1) does not name" << listed(missing);

  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  const programRun summary = runProgram(
      LOADGEN_PATH,
      {"127.0.0.1", std::to_string(port), "--format", "json", "-c", "10", "--bind", "127.0.0.1"});
  // Several senders, and the event stream a line at a time: a run of over a
  // second at 1000 a second has an interval.
  const programRun parallel = runProgram(
      LOADGEN_PATH,
      {"127.0.0.1", std::to_string(port), "--format", "json", "-c", "10", "--parallel", "2"});
  const programRun events =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format", "ndjson", "-c",
                                "1100", "-r", "1000", "--parallel", "2"});
  close(sink);
  std::set<std::string> summaryKeys;
  addKeys(json::parse(summary.out), summaryKeys);
  EXPECT_GT(summaryKeys.size(), 15u);
  addKeys(json::parse(parallel.out), summaryKeys);
  std::set<std::string> eventNames;
  std::istringstream lines(events.out);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line);
    addKeys(event, summaryKeys);
    eventNames.insert(event.at("event").get<std::string>());
  }
  EXPECT_EQ(eventNames, (std::set<std::string>{"start", "interval", "end"})) << events.out;
  // A sweep's members, in its summary and its events.
  const int sweepSink = boundLoopbackSocket(port);
  const programRun sweep =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format", "json", "--sweep",
                                "100:200:2", "--step-time", "50ms", "--step-pause", "0"});
  const programRun sweepEvents =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format", "ndjson", "--sweep",
                                "100:200:2", "--step-time", "50ms", "--step-pause", "0"});
  close(sweepSink);
  addKeys(json::parse(sweep.out), summaryKeys);
  std::istringstream sweepLines(sweepEvents.out);
  for (std::string line; std::getline(sweepLines, line);) {
    const json event = json::parse(line);
    addKeys(event, summaryKeys);
    eventNames.insert(event.at("event").get<std::string>());
  }
  EXPECT_TRUE(eventNames.contains("step")) << sweepEvents.out;
  for (const char* key : {"sweep", "steps", "first", "fell_short", "cut_short", "pause_s"}) {
    EXPECT_TRUE(summaryKeys.contains(key)) << key;
  }
  for (const char* key : {"streams", "cpu", "parallel", "interval_sent", "behind_schedule_s"}) {
    EXPECT_TRUE(summaryKeys.contains(key)) << key;
  }
  missing = unnamed("loadgen", eventNames);
  EXPECT_TRUE(missing.empty()) << "loadgen(1) does not name the events" << listed(missing);
  missing = unnamed("loadgen", summaryKeys);
  EXPECT_TRUE(missing.empty()) << "loadgen(1) does not name" << listed(missing);
}

// Every key of the JSON lines, as the same fixtures give them, is named in
// capture-report(1), as the document's keys are.
TEST(ManPages, NameEveryKeyOfTheJsonLines) {
  fixtureSet fixtures;
  std::set<std::string> keys;
  for (std::vector<std::string> args : fixtures.reports) {
    args.insert(args.begin(), {"--format", "ndjson"});
    const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
    std::istringstream lines(report.out);
    for (std::string line; std::getline(lines, line);) {
      addKeys(json::parse(line), keys);
    }
  }
  for (const char* key : {"event", "delay_p50_us", "rate_per_s", "jitter_us", "first_receive_us",
                          "step", "sweep_result_rate_per_s"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
  const std::vector<std::string> missing = unnamed("capture-report", keys);
  EXPECT_TRUE(missing.empty()) << "capture-report(1) does not name" << listed(missing);
}

// Every family of the metrics formats, as the rows give them for captures
// that show each kind (several streams, delays not below 0, a timeline), is
// named in capture-report(1), as the JSON keys are.
TEST(ManPages, NameEveryFamilyOfTheMetricsFormats) {
  fixtureSet fixtures;
  const std::string streams = fixtures.folder.file("streams.csv");
  std::string positive;  // delays not below 0: the one-way delay's histogram too
  for (uint64_t i = 0; i < 100; ++i) {
    positive += std::to_string(i) + "," + std::to_string(1'797'960'878'788'500 + i * 1000) + "," +
                std::to_string(1'797'960'878'788'530 + i * 1000) + "\n";
  }
  writeFile(fixtures.folder.file("positive.csv"), positive);
  std::set<std::string> families;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--format", "prometheus", streams},
        {"--format", "prometheus", fixtures.folder.file("positive.csv")},
        {"--format", "openmetrics", "--interval", "50ms", streams},
        {"--format", "prometheus", "--steps", fixtures.folder.file("sweep.json"),
         fixtures.folder.file("sweep.csv")}}) {
    const programRun run = runProgram(CAPTURE_REPORT_PATH, args);
    for (const std::string& line : splitLines(run.out)) {
      if (line.starts_with("# TYPE ")) {
        families.insert(line.substr(7, line.find(' ', 7) - 7));
      }
    }
  }
  for (const char* family : {"udp_capture_stream_delay_percentile_seconds",
                             "udp_capture_delay_seconds", "udp_capture_interval_records",
                             "udp_capture_step_lost", "udp_capture_sweep_result_rate_per_second"}) {
    EXPECT_TRUE(families.contains(family)) << family;
  }
  const std::vector<std::string> missing = unnamed("capture-report", families);
  EXPECT_TRUE(missing.empty()) << "capture-report(1) does not name" << listed(missing);
}

// The names of a text report's line: the label before its colon, and for a
// line of figures (numbers, each after its name) the name before each
// number. A line whose value is a sentence (a hint, a reason) gives its
// label alone. Units and parentheses (a percentage, a UTC time) are no names.
std::set<std::string> namesOfLine(const std::string& line) {
  std::set<std::string> found;
  if (line.starts_with("== "))
    return found;
  if (line.starts_with("  offset_s")) {  // the timeline's header: columns apart by two blanks
    for (size_t at = 0; at < line.size();) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos)
        break;
      size_t end = line.find("  ", at);
      if (end == std::string::npos)
        end = line.size();
      found.insert(line.substr(at, end - at));
      at = end;
    }
    return found;
  }
  std::string text;  // without what is in parentheses
  for (size_t depth = 0, i = 0; i < line.size(); ++i) {
    if (line[i] == '(') {
      ++depth;
    } else if (line[i] == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      text += line[i];
    }
  }
  if (line.starts_with("  ")) {  // a timeline row: only its suffix is named
    const size_t suffix = text.find_first_of("abcdefghijklmnopqrstuvwxyz");
    if (suffix == std::string::npos)
      return found;
    text = text.substr(suffix);
  }
  const size_t colon = text.find(": ");
  if (colon == std::string::npos)
    return found;
  std::string label = text.substr(0, colon);
  // "timeline, 1 s intervals", "stream 3"
  label = label.substr(0, label.find(','));
  if (const size_t space = label.rfind(' ');
      space != std::string::npos &&
      label.find_first_not_of("0123456789", space + 1) == std::string::npos) {
    label.erase(space);
  }
  found.insert(label);
  // Each name ends where its number begins; what follows the last number
  // is a unit or a reason, not a figure's name.
  std::vector<std::string> names;
  std::string chunk;
  std::istringstream tokens(text.substr(colon + 2));
  // -?[0-9]+(\.[0-9]+)?,?
  const auto isNumber = [](std::string token) {
    if (token.ends_with(","))
      token.pop_back();
    if (token.starts_with("-"))
      token.erase(0, 1);
    const size_t point = token.find('.');
    const std::string whole = token.substr(0, point);
    const std::string fraction = point == std::string::npos ? "1" : token.substr(point + 1);
    return !whole.empty() && !fraction.empty() &&
           whole.find_first_not_of("0123456789") == std::string::npos &&
           fraction.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::set<std::string> units = {"us", "s", "datagrams/s", "times", ","};
  for (std::string token; tokens >> token;) {
    if (isNumber(token)) {
      if (std::count(chunk.begin(), chunk.end(), ' ') > 2)
        return found;  // a sentence
      if (!chunk.empty())
        names.push_back(chunk);
      chunk.clear();
    } else if (!units.contains(token)) {
      if (token.starts_with(","))
        token.erase(0, 1);
      chunk += (chunk.empty() ? "" : " ") + token;
    }
  }
  std::set<std::string> figures(names.begin(), names.end());
  found.insert(figures.begin(), figures.end());
  return found;
}

TEST(ManPages, NameEveryFigureOfTheTextReport) {
  EXPECT_EQ(namesOfLine("loss periods: 2, mean length 1.0, longest 1"),
            (std::set<std::string>{"loss periods", "mean length", "longest"}));
  EXPECT_EQ(namesOfLine("stream 1: sent 200 lost 1 (0.500%) delay p50 36 sd 0.0 us jitter 0.0 us"),
            (std::set<std::string>{"stream", "sent", "lost", "delay p50", "sd", "jitter"}));
  EXPECT_EQ(namesOfLine("hint: stream 1's numbers begin at 2 and stream 0's end at 9"),
            (std::set<std::string>{"hint"}));

  fixtureSet fixtures;
  std::set<std::string> figures;
  for (const std::vector<std::string>& args : fixtures.reports) {
    const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
    for (const std::string& line : splitLines(report.out)) {
      const std::set<std::string> named = namesOfLine(line);
      figures.insert(named.begin(), named.end());
    }
  }
  for (const char* shown :
       {"hint", "clocks", "receive time stepped back", "sequence figures left out",
        "delay figures left out", "timeline left out", "cannot read", "partial", "p99_us",
        "malformed lines", "sweep steps", "highest rate without loss", "SWEEP RESULT LEFT OUT",
        "steps left out of the total"}) {
    EXPECT_TRUE(figures.contains(shown)) << shown;
  }
  const std::vector<std::string> missing = unnamed("capture-report", figures);
  EXPECT_TRUE(missing.empty()) << "capture-report(1) does not name" << listed(missing);
}

}  // namespace
