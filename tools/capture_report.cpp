// capture-report: the figures of captures written by the receiver, each CSV
// read as a stream so that a capture of any size needs only the memory its
// figures need (capture_analysis.h says what they are).
#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capture_analysis.h"
#include "csv_export.h"
#include "report_json.h"
#include "report_plot.h"
#include "report_text.h"

namespace {

constexpr std::size_t kMaxReportedMalformed = 10;

constexpr const char* kUsage =
    "usage: capture-report [options] <server<run id>.csv>...\n"
    "The figures of captures: records, receive times and rate, and for a loadgen\n"
    "stream loss and loss periods, reordering, duplicates, one-way delay, delay\n"
    "variation and jitter. A file named - is standard input; with several files,\n"
    "each is reported, then the total.\n"
    "  --interval S       a timeline too: a row every S seconds of receive time\n"
    "  --format F         text (the default), json (the whole report), or csv (the\n"
    "                     timeline; needs --interval)\n"
    "  --plot FILE.png    draw delay, rate and loss over time with gnuplot (one\n"
    "                     capture; a row a second unless --interval says otherwise)\n"
    "  -h, --help         this text\n";

enum class outputFormat { text, json, csv };

struct options {
  uint64_t intervalUs = 0;
  outputFormat format = outputFormat::text;
  std::string plotPath;
  std::vector<std::string> files;
  bool help = false;
};

// Returns an error text, empty when the arguments are usable.
std::string parseArguments(int argc, char** argv, options& parsed) {
  enum { interval = 1, format, plot };
  const option longOptions[] = {
      {"interval", required_argument, nullptr, interval},
      {"format", required_argument, nullptr, format},
      {"plot", required_argument, nullptr, plot},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are ours, with the tool's prefix
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    const std::string name = argv[optind - 1];
    const std::string value = optarg != nullptr ? optarg : "";
    switch (choice) {
      case 'h':
        parsed.help = true;
        return "";
      case interval: {
        double seconds = 0;
        const auto end = value.data() + value.size();
        const auto result = std::from_chars(value.data(), end, seconds);
        if (value.empty() || result.ec != std::errc{} || result.ptr != end ||
            !(seconds >= 1e-6 && seconds <= 1e9)) {
          return "capture-report: invalid value \"" + value +
                 "\" for --interval (seconds, 0.000001 or more)";
        }
        parsed.intervalUs = static_cast<uint64_t>(std::llround(seconds * 1e6));
        break;
      }
      case format:
        if (value == "text") {
          parsed.format = outputFormat::text;
        } else if (value == "json") {
          parsed.format = outputFormat::json;
        } else if (value == "csv") {
          parsed.format = outputFormat::csv;
        } else {
          return "capture-report: invalid value \"" + value + "\" for --format (text, json or csv)";
        }
        break;
      case plot:
        parsed.plotPath = value;
        break;
      case ':':
        return "capture-report: " + name + " needs a value";
      default:
        return "capture-report: unknown option " + name.substr(0, name.find('='));
    }
  }
  parsed.files.assign(argv + optind, argv + argc);
  if (parsed.files.empty()) {
    return "capture-report: expected the CSV file of a capture";
  }
  if (parsed.format == outputFormat::csv && parsed.intervalUs == 0) {
    return "capture-report: --format csv writes the timeline: give --interval too";
  }
  if (parsed.format == outputFormat::json && !jsonReportAvailable()) {
    return "capture-report: this build has no --format json: nlohmann-json was missing when it "
           "was configured (Debian: nlohmann-json3-dev)";
  }
  if (!parsed.plotPath.empty() && parsed.files.size() > 1) {
    return "capture-report: --plot draws one capture, and " + std::to_string(parsed.files.size()) +
           " files were given";
  }
  return "";
}

// Streams one CSV into analysis; false when it could not be read (said on
// standard error). Malformed lines are named there, the first few of them.
bool readCapture(const std::string& name, captureAnalysis& analysis, uint64_t& malformed) {
  const bool standardInput = name == "-";
  const std::string shown = standardInput ? "standard input" : name;
  FILE* const in = standardInput ? stdin : std::fopen(name.c_str(), "r");
  if (in == nullptr) {
    std::fprintf(stderr, "capture-report: %s: %s\n", shown.c_str(), std::strerror(errno));
    return false;
  }
  char* line = nullptr;
  std::size_t capacity = 0;
  uint64_t lineNumber = 0;
  for (ssize_t length; (length = getline(&line, &capacity, in)) >= 0;) {
    ++lineNumber;
    std::string_view text(line, static_cast<std::size_t>(length));
    const bool ended = !text.empty() && text.back() == '\n';
    if (ended) {
      text.remove_suffix(1);
    }
    const std::optional<csvFields> fields = ended ? parseCsvLine(text) : std::nullopt;
    if (fields) {
      addRecord(analysis, lineNumber, *fields);
    } else if (++malformed <= kMaxReportedMalformed) {
      std::fprintf(stderr, "capture-report: %s:%" PRIu64 ": malformed line: \"%.*s\"\n",
                   shown.c_str(), lineNumber,
                   static_cast<int>(std::min<std::size_t>(text.size(), 80)), text.data());
    }
  }
  const int readErrno = errno;
  const bool readError = std::ferror(in) != 0;
  std::free(line);
  if (!standardInput) {
    std::fclose(in);
  }
  if (readError) {
    std::fprintf(stderr, "capture-report: %s: %s\n", shown.c_str(), std::strerror(readErrno));
    return false;
  }
  return true;
}

void printTextReports(const std::vector<namedCapture>& captures, const captureFigures& total) {
  const bool several = captures.size() > 1;
  for (const auto& [name, figures] : captures) {
    if (several) {
      std::printf("== %s\n", name == "-" ? "standard input" : name.c_str());
    }
    printReport(stdout, figures);
    printTimelineTable(stdout, figures);
    if (figures.malformed != 0) {
      std::printf("malformed lines: %" PRIu64 "\n", figures.malformed);
    }
  }
  if (several) {
    std::printf("== total of %zu captures\n", captures.size());
    printReport(stdout, total);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options parsed;
  const std::string error = parseArguments(argc, argv, parsed);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), kUsage);
    return 1;
  }
  // The plot needs a timeline even when none is printed.
  const uint64_t intervalUs =
      parsed.intervalUs != 0 ? parsed.intervalUs : (parsed.plotPath.empty() ? 0 : 1'000'000);

  bool failed = false;
  std::vector<namedCapture> captures;
  captureFigures total;
  for (const std::string& name : parsed.files) {
    captureAnalysis analysis;
    analysis.intervalUs = intervalUs;
    uint64_t malformed = 0;
    if (!readCapture(name, analysis, malformed)) {
      failed = true;
      continue;
    }
    failed = failed || malformed != 0;
    captureFigures figures = finishAnalysis(analysis);
    figures.malformed = malformed;
    if (!parsed.plotPath.empty()) {
      const std::string plotError = plotTimeline(figures, parsed.plotPath);
      if (!plotError.empty()) {
        std::fprintf(stderr, "capture-report: %s\n", plotError.c_str());
        failed = true;
      }
    }
    if (parsed.intervalUs == 0) {  // drawn, not asked for
      figures.intervalUs = 0;
      figures.timeline.clear();
    }
    addCapture(total, figures);
    captures.push_back({name, std::move(figures)});
  }
  switch (parsed.format) {
    case outputFormat::text:
      printTextReports(captures, total);
      break;
    case outputFormat::csv:
      printTimelineCsv(stdout, captures);
      break;
    case outputFormat::json:
      std::fputs(jsonReport(captures, total).c_str(), stdout);
      break;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "capture-report: standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return failed ? 1 : 0;
}
