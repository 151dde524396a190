// capture-report: the figures of captures written by the receiver. Its main
// reads the command line, reads the captures (capture_reading.h), adds them
// up and writes the report in the format asked for (capture_analysis.h says
// what the figures are).
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture_analysis.h"
#include "capture_merge.h"
#include "capture_reading.h"
#include "messages.h"
#include "name_encoding.h"
#include "number_forms.h"
#include "option_table.h"
#include "report_figures.h"
#include "report_influx.h"
#include "report_json.h"
#include "report_plot.h"
#include "report_prometheus.h"
#include "report_reasons.h"
#include "report_text.h"
#include "text_fields.h"
#include "version.h"
#include "wall_clock.h"

namespace {

constexpr const char* kUsage =
    "usage: capture-report [options] <server<run id>.csv>...\n"
    "       capture-report --merge [--format text|json] <document.json>...\n"
    "The figures of captures: records, receive times and rate, and for a loadgen\n"
    "stream loss and loss periods, reordering, duplicates, one-way delay, delay\n"
    "variation and jitter. A file named - is standard input; with several files,\n"
    "each is reported, then the total. Counts take k or K (a thousand) and M (a\n"
    "million); times take us, ms, s, m (minutes) or h, and a bare number is seconds.\n"
    "  --sequence MODE    what column 1 holds: streams (loadgen's: a stream in the\n"
    "                     top four bits, a 28-bit number below; the default), counter\n"
    "                     (a plain 32-bit counter) or none\n"
    "  --send-time UNIT   what column 2 holds: us (send time in microseconds since\n"
    "                     the epoch; the default), ns (in nanoseconds) or none\n"
    "                     (no time); by default each is taken as loadgen's unless\n"
    "                     the columns plainly hold something else\n"
    "  --sent N           the sender sent N datagrams a stream, numbered from 0 (as\n"
    "                     loadgen's summary says): losses after the last arrival count\n"
    "  --sent FIRST+N     numbered from FIRST, in plain digits (a counter that does\n"
    "                     not start at 0)\n"
    "  --sent K=N         stream K sent N (repeat for several streams; K=FIRST+N too)\n"
    "  --stream K[,K...]  read only these streams (0 to 15); the others' records are\n"
    "                     counted as not read, and in no other figure\n"
    "  --interval T       a timeline too: a row every T of receive time (1s, 500ms;\n"
    "                     1us or more)\n"
    "  --format F         text (the default), json (the whole report), csv (the\n"
    "                     timeline; needs --interval), prometheus (one capture's\n"
    "                     figures in the Prometheus text format), openmetrics (its\n"
    "                     timeline for backfill; needs --interval of 1ms or more) or\n"
    "                     influx (InfluxDB line protocol, microseconds: precision=u)\n"
    "  --plot FILE        draw delay, rate and loss over time with gnuplot, as the\n"
    "                     end of FILE says: .png, .svg or .pdf (one capture; a row\n"
    "                     a second unless --interval says otherwise)\n"
    "  --label NAME       the host the captures were made on, in the JSON and the\n"
    "                     metrics formats (default: this host's name)\n"
    "  --merge            the files are JSON documents of capture-report: their\n"
    "                     captures' total, as if their CSVs were read together\n"
    "                     (text, or json that merges again)\n"
    "  --jobs N           read N files at once (default: one a file, up to the CPUs\n"
    "                     this process may use)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Without a file, and with standard input not a terminal, reads standard input.\n";

enum class outputFormat { text, json, csv, prometheus, openmetrics, influx };

struct reportOptions {
  analysisSettings settings;  // settings.intervalUs: --interval's, 0 without it
  outputFormat format = outputFormat::text;
  std::string plotPath;
  std::vector<std::string> files;
  std::string label;     // --label; empty: the host's name
  bool merge = false;    // the files are JSON documents to merge
  std::size_t jobs = 0;  // threads to read with; 0: one a file up to the CPUs
  bool help = false;
  bool version = false;
};

// --sent N, FIRST+N, K=N or K=FIRST+N, into the settings.
bool takeSent(std::string_view value, reportOptions& parsed) {
  const std::size_t equals = value.find('=');
  const bool named = equals != std::string_view::npos;
  const std::string_view countText = named ? value.substr(equals + 1) : value;
  const std::size_t plus = countText.find('+');
  sentCount count;
  uint32_t stream = 0;
  // N is a count, in the syntax of counts (2M); FIRST is the sender's number
  // itself, in plain digits.
  if (!parseWholeAmount(countText.substr(plus == std::string_view::npos ? 0 : plus + 1),
                        count.count) ||
      (plus != std::string_view::npos &&
       (!parseNumber(countText.substr(0, plus), count.first) || count.first > UINT32_MAX)) ||
      (named && (!parseNumber(value.substr(0, equals), stream) || stream >= kStreams))) {
    return false;
  }
  if (named) {
    parsed.settings.sentByStream[stream] = count;
  } else {
    parsed.settings.sentByEachStream = count;
  }
  return true;
}

// capture-report's options, a row each.
const optionRow<reportOptions> kOptions[] = {
    {"sequence", 0, true, "streams, counter or none",
     [](std::string_view value, reportOptions& o) {
       return choose(value,
                     {{"streams", sequenceMode::streams},
                      {"counter", sequenceMode::counter},
                      {"none", sequenceMode::none}},
                     o.settings.sequence);
     }},
    {"send-time", 0, true, "us, ns or none",
     [](std::string_view value, reportOptions& o) {
       return choose(value,
                     {{"us", sendTimeMode::microseconds},
                      {"ns", sendTimeMode::nanoseconds},
                      {"none", sendTimeMode::none}},
                     o.settings.sendTime);
     }},
    {"sent", 0, true,
     "a count N or FIRST+N, the sender's first number in plain digits and its count; K=N or "
     "K=FIRST+N for stream K from 0 to 15; N takes k or K (a thousand) and M (a million), as in "
     "2M",
     takeSent},
    {"stream", 0, true, "stream numbers from 0 to 15, a comma apart, as in 0,3",
     [](std::string_view value, reportOptions& o) {
       uint32_t streams = 0;
       for (std::size_t at = 0;;) {
         const std::size_t comma = value.find(',', at);
         uint32_t id = 0;
         if (!parseNumber(value.substr(at, comma - at), id) || id >= kStreams) {
           return false;
         }
         streams |= uint32_t{1} << id;
         if (comma == std::string_view::npos) {
           break;
         }
         at = comma + 1;
       }
       o.settings.streamsRead = streams;
       return true;
     }},
    {"interval", 0, true,
     "a time of 1us or more: a number with us, ms, s, m (minutes) or h, seconds when bare, as "
     "in 500ms or 1m",
     [](std::string_view value, reportOptions& o) {
       double seconds = 0;
       if (!parseTime(value, seconds) || !(seconds >= 1e-6 && seconds <= 1e9)) {
         return false;
       }
       o.settings.intervalUs = static_cast<uint64_t>(std::llround(seconds * 1e6));
       return true;
     }},
    {"format", 0, true, "text, json, csv, prometheus, openmetrics or influx",
     [](std::string_view value, reportOptions& o) {
       return choose(value,
                     {{"text", outputFormat::text},
                      {"json", outputFormat::json},
                      {"csv", outputFormat::csv},
                      {"prometheus", outputFormat::prometheus},
                      {"openmetrics", outputFormat::openmetrics},
                      {"influx", outputFormat::influx}},
                     o.format);
     }},
    {"plot", 0, true, "a file name ending in .png, .svg or .pdf",
     [](std::string_view value, reportOptions& o) {
       o.plotPath = value;
       return true;
     }},
    {"label", 0, true, "a name for the host the captures were made on, not empty",
     [](std::string_view value, reportOptions& o) {
       o.label = value;
       return !value.empty();
     }},
    {"merge", 0, false, nullptr, [](std::string_view, reportOptions& o) { return o.merge = true; }},
    {"jobs", 0, true, "threads, 1 to 1024",
     [](std::string_view value, reportOptions& o) {
       return parseNumber(value, o.jobs) && o.jobs != 0 && o.jobs <= 1024;
     }},
    {"help", 'h', false, nullptr, [](std::string_view, reportOptions& o) { return o.help = true; },
     true},
    {"version", 0, false, nullptr,
     [](std::string_view, reportOptions& o) { return o.version = true; }, true},
};

// What --merge cannot be given with, and why; empty when the arguments are usable.
std::string mergeMisuse(const reportOptions& parsed) {
  const analysisSettings& settings = parsed.settings;
  if (settings.sentByEachStream || !settings.sentByStream.empty()) {
    return "--sent belongs where each capture is read: give it there (documents read with "
           "different counts merge)";
  }
  if (settings.sequence != sequenceMode::automatic ||
      settings.sendTime != sendTimeMode::automatic || settings.streamsRead != kAllStreams) {
    return "--sequence, --send-time and --stream belong where each capture is read; the "
           "documents say how theirs were";
  }
  if (!parsed.label.empty()) {
    return "--label names the captures where they are read; the documents carry theirs";
  }
  if (settings.intervalUs != 0 || !parsed.plotPath.empty() || parsed.format == outputFormat::csv) {
    return "a merge has no timeline (a document carries none): --interval, --plot and --format "
           "csv read CSV files";
  }
  if (parsed.format == outputFormat::prometheus || parsed.format == outputFormat::openmetrics ||
      parsed.format == outputFormat::influx) {
    return "--merge writes the total as text or json; the metrics formats write each capture "
           "where it is read";
  }
  if (!mergeAvailable()) {
    return "this build has no --merge: nlohmann-json was missing when it was configured (Debian: "
           "nlohmann-json3-dev)";
  }
  if (parsed.files.empty()) {
    return "expected the JSON documents to merge (capture-report --format json)";
  }
  return "";
}

// Returns an error text, empty when the arguments are usable.
std::string parseArguments(int argc, char** argv, reportOptions& parsed) {
  if (std::string error = readOptions<reportOptions>(argc, argv, kOptions, parsed);
      !error.empty() || parsed.help || parsed.version) {
    return error;
  }
  parsed.files.assign(argv + optind, argv + argc);
  if (parsed.files.empty() && isatty(STDIN_FILENO) == 0) {
    parsed.files = {"-"};  // a pipe or a file on standard input
  }
  if (parsed.merge) {
    return mergeMisuse(parsed);
  }
  const analysisSettings& settings = parsed.settings;
  const bool anySent = settings.sentByEachStream || !settings.sentByStream.empty();
  if (anySent && settings.sequence == sequenceMode::none) {
    return "--sent counts sequence numbers, and --sequence none has none";
  }
  if (!settings.sentByStream.empty() && settings.sequence == sequenceMode::counter) {
    return "--sent K=N names a stream, and --sequence counter has one: give "
           "--sent N";
  }
  if (settings.streamsRead != kAllStreams) {
    if (settings.sequence == sequenceMode::counter || settings.sequence == sequenceMode::none) {
      return std::string("--stream names loadgen's streams, and --sequence ") +
             (settings.sequence == sequenceMode::none ? "none has none" : "counter reads one") +
             ": give --sequence streams, or leave --stream out";
    }
    for (const auto& [id, count] : settings.sentByStream) {
      if ((settings.streamsRead >> id & 1) == 0) {
        return "--sent " + std::to_string(id) + "=N counts stream " + std::to_string(id) +
               ", which --stream does not read";
      }
    }
  }
  if (settings.sequence != sequenceMode::counter) {
    bool inStream =
        !settings.sentByEachStream || settings.sentByEachStream->first < kSequencesPerStream;
    for (const auto& [id, count] : settings.sentByStream) {
      inStream = inStream && count.first < kSequencesPerStream;
    }
    if (!inStream) {
      return "--sent FIRST+N: a loadgen stream numbers from 0 to 268435455 (--sequence counter "
             "reads a 32-bit counter)";
    }
  }
  if (parsed.files.empty()) {
    return "expected the CSV file of a capture (or one on standard input)";
  }
  if (parsed.format == outputFormat::openmetrics && parsed.settings.intervalUs < 1000) {
    return parsed.settings.intervalUs == 0
               ? "--format openmetrics writes the timeline: give --interval too"
               : "--format openmetrics needs an --interval of 1ms or more: its timestamps are in "
                 "milliseconds, and shorter rows would share one";
  }
  if (parsed.format == outputFormat::csv && parsed.settings.intervalUs == 0) {
    return "--format csv writes the timeline: give --interval too";
  }
  if (parsed.format == outputFormat::json && !jsonReportAvailable()) {
    return "this build has no --format json: nlohmann-json was missing when it "
           "was configured (Debian: nlohmann-json3-dev)";
  }
  if (!parsed.plotPath.empty() && !plotFormatOf(parsed.plotPath)) {
    return "--plot writes the format its file's name ends in, " + std::string(kPlotExtensions) +
           ", and " + quoted(parsed.plotPath) + " ends in none of them";
  }
  if (!parsed.plotPath.empty() && parsed.files.size() > 1) {
    return "--plot draws one capture, and " + std::to_string(parsed.files.size()) +
           " files were given";
  }
  return "";
}

// The threads to read with: --jobs, or one a file up to the CPUs this
// process may run on.
std::size_t jobsFor(const reportOptions& parsed) {
  std::size_t jobs = parsed.jobs;
  if (jobs == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    jobs = sched_getaffinity(0, sizeof cpus, &cpus) == 0
               ? static_cast<std::size_t>(CPU_COUNT(&cpus))
               : 1;
  }
  return std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(parsed.files.size(), 1));
}

// This host's name, the label of its captures unless --label names another.
std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

// Misuse: one line, and where to read more.
int misuse(const std::string& error) {
  printError("%s (try 'capture-report --help')", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setProgramName("capture-report");
  reportOptions parsed;
  const std::string error = parseArguments(argc, argv, parsed);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    // Which line reader this CPU takes, and how to force another.
    std::string paths;
    for (const linePath path : kLinePaths) {
      paths += std::string(paths.empty() ? "" : " or ") + linePathName(path);
    }
    std::printf("Lines are read by the %s line reader on this CPU\n(%s=%s forces one).\n",
                linePathName(fastestLinePath()), kLinePathVariable, paths.c_str());
    return 0;
  }
  if (parsed.version) {
    std::printf("capture-report %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    return misuse(error);
  }
  std::string pathError;
  const std::optional<linePath> path = chooseLinePath(std::getenv(kLinePathVariable), pathError);
  if (!path) {
    printError("%s", pathError.c_str());
    return 1;
  }
  // A capture read twice would count twice in the total.
  if (const auto twice = findFileGivenTwice(parsed.files)) {
    printError("%s is %s again: each capture is read once, or the total would count it twice",
               shownName(parsed.files[twice->again]).c_str(),
               shownName(parsed.files[twice->first]).c_str());
    return 1;
  }
  const bool json = parsed.format == outputFormat::json;
  const std::string label = parsed.label.empty() ? hostName() : parsed.label;
  const auto context = [&] {
    return reportContext{label,
                         parsed.settings,
                         std::string(kVersion),
                         std::vector<std::string>(argv, argv + argc),
                         isoTime(static_cast<uint64_t>(wallClockMicroseconds())),
                         parsed.settings.intervalUs != 0};
  };
  const int merged = parsed.merge ? mergeDocuments(parsed.files, json, context()) : 0;
  if (parsed.merge) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      printError("cannot write standard output: %s", std::strerror(errno));
      return 1;
    }
    return merged;
  }
  // Whether there is a timeline, decided once: the one --interval asks for,
  // printed; or, for the plot alone, a row a second that it draws and no
  // report prints.
  const bool timelineShown = parsed.settings.intervalUs != 0;
  analysisSettings settings = parsed.settings;
  if (!timelineShown && !parsed.plotPath.empty()) {
    settings.intervalUs = 1'000'000;
  }
  // The formats that name each capture by its records too.
  const bool fingerprints = json || parsed.format == outputFormat::influx;
  std::vector<namedCapture> captures =
      readCaptures(parsed.files, settings, jobsFor(parsed), *path, fingerprints);
  bool failed = false;
  captureFigures total;
  for (namedCapture& capture : captures) {
    const std::string& name = capture.name;
    captureFigures& figures = capture.figures;
    if (!capture.error.empty()) {
      failed = true;
      continue;
    }
    failed = failed || figures.malformed != 0 || figures.incomplete;
    if (parsed.format == outputFormat::csv && figures.timelineLeftOut) {
      printWarning("%s: timeline left out: %s", shownName(name).c_str(),
                   reasonWords(figures.timelineLeftOut).c_str());
    }
    if (!parsed.plotPath.empty()) {
      const std::string plotError = plotTimeline(figures, parsed.plotPath, captureLabel(name));
      if (!plotError.empty()) {
        printError("%s", plotError.c_str());
        failed = true;
      }
    }
    addCapture(total, figures, encodedName(name));
  }
  switch (parsed.format) {
    case outputFormat::text:
      printTextReports(stdout, captures, total, timelineShown);
      break;
    case outputFormat::csv:
      printTimelineCsv(stdout, captures);
      break;
    case outputFormat::influx:
    case outputFormat::prometheus:
    case outputFormat::openmetrics: {
      std::string refused;
      const std::string exposition = parsed.format == outputFormat::prometheus
                                         ? prometheusExposition(captures, label, refused)
                                     : parsed.format == outputFormat::openmetrics
                                         ? openMetricsTimeline(captures, label, refused)
                                         : influxLines(captures, label, refused);
      if (!refused.empty()) {
        printError("%s", refused.c_str());
        return 1;
      }
      std::fputs(exposition.c_str(), stdout);
      break;
    }
    case outputFormat::json: {
      std::fputs(jsonReport(captures, total, context()).c_str(), stdout);
      break;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError("cannot write standard output: %s", std::strerror(errno));
    return 1;
  }
  return failed ? 1 : 0;
}
