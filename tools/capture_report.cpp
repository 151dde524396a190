// capture-report: the figures of captures written by the receiver, each CSV
// read as a stream so that a capture of any size needs only the memory its
// figures need (capture_analysis.h says what they are).
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture_analysis.h"
#include "csv_export.h"
#include "messages.h"
#include "report_json.h"
#include "report_plot.h"
#include "report_text.h"

namespace {

// The limit applies to each capture, since main starts a new count for every file. Malformed lines
// past it still count, but are not named.
constexpr std::size_t kMaxReportedMalformed = 10;
// A line longer than this is malformed, and skipped without being held: the
// receiver's lines are at most 52 bytes.
constexpr std::size_t kMaxLine = 4096;
// One read may bring many lines and may end inside one, so readCapture carries the start of a cut
// line over to the next block.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

constexpr const char* kUsage =
    "usage: capture-report [options] <server<run id>.csv>...\n"
    "The figures of captures: records, receive times and rate, and for a loadgen\n"
    "stream loss and loss periods, reordering, duplicates, one-way delay, delay\n"
    "variation and jitter. A file named - is standard input; with several files,\n"
    "each is reported, then the total.\n"
    "  --sequence MODE    what column 1 holds: streams (loadgen's: a stream in the\n"
    "                     top four bits, a 28-bit number below; the default), counter\n"
    "                     (a plain 32-bit counter) or none\n"
    "  --send-time UNIT   what column 2 holds: us (send time in microseconds since\n"
    "                     the epoch; the default), ns (in nanoseconds) or none\n"
    "                     (no time); by default each is taken as loadgen's unless\n"
    "                     the columns plainly hold something else\n"
    "  --sent N           the sender sent N datagrams a stream, numbered from 0 (as\n"
    "                     loadgen's summary says): losses after the last arrival count\n"
    "  --sent K=N         stream K sent N (repeat for several streams)\n"
    "  --interval S       a timeline too: a row every S seconds of receive time\n"
    "  --format F         text (the default), json (the whole report), or csv (the\n"
    "                     timeline; needs --interval)\n"
    "  --plot FILE.png    draw delay, rate and loss over time with gnuplot (one\n"
    "                     capture; a row a second unless --interval says otherwise)\n"
    "  -h, --help         this text\n";

enum class outputFormat { text, json, csv };

struct options {
  analysisSettings settings;
  bool sequenceGiven = false;
  // 0 means that no timeline was asked for. --interval cannot produce it, as its smallest value
  // rounds to 1.
  uint64_t intervalUs = 0;
  outputFormat format = outputFormat::text;
  std::string plotPath;
  std::vector<std::string> files;
  bool help = false;
};

// A plain unsigned decimal number, the whole of text.
template <typename Number>
bool decimal(const std::string& text, Number& value) {
  const char* const end = text.data() + text.size();
  // from_chars skips no blanks and, for an unsigned type, takes no sign, so " 5" and "-5" fail at
  // once. "12x" stops before the x, which the comparison with end catches, and a number too large
  // for the type comes back as an error. value may be changed even when the result is false.
  const auto result = std::from_chars(text.data(), end, value);
  return !text.empty() && result.ec == std::errc{} && result.ptr == end;
}

// Returns an error text, empty when the arguments are usable.
std::string parseArguments(int argc, char** argv, options& parsed) {
  // Starts at 1 and stays far below the letters, so that a long option's number cannot be mistaken
  // for 'h', ':' or the '?' of an unknown option.
  enum { interval = 1, format, plot, sequence, sendTime, sent };
  const option longOptions[] = {
      {"sequence", required_argument, nullptr, sequence},
      {"send-time", required_argument, nullptr, sendTime},
      {"sent", required_argument, nullptr, sent},
      {"interval", required_argument, nullptr, interval},
      {"format", required_argument, nullptr, format},
      {"plot", required_argument, nullptr, plot},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are ours, with the tool's prefix
  // The leading ':' makes getopt_long return ':' for a missing value, which then gets a message of
  // its own instead of counting as an unknown option.
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    // optind is already past the word just read. For an option without its value that word is the
    // option itself, which is what the message names; after a separate value it is the value, and
    // name goes unused.
    const std::string name = argv[optind - 1];
    const std::string value = optarg != nullptr ? optarg : "";
    switch (choice) {
      // Stops reading here, so nothing after --help is checked, nor are the combinations below. An
      // invalid option before it is still reported as an error.
      case 'h':
        parsed.help = true;
        return "";
      case interval: {
        double seconds = 0;
        const auto end = value.data() + value.size();
        const auto result = std::from_chars(value.data(), end, seconds);
        // from_chars also reads "nan" and "inf". The range is written as a negated test because
        // every comparison with NaN is false, so NaN is refused along with what is out of range.
        if (value.empty() || result.ec != std::errc{} || result.ptr != end ||
            !(seconds >= 1e-6 && seconds <= 1e9)) {
          return "capture-report: invalid value " + quoted(value) +
                 " for --interval (seconds, 0.000001 or more)";
        }
        // Rounds to whole microseconds, so 1.5 becomes 1500000. The upper bound of 1e9 seconds
        // gives 1e15, well within uint64_t.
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
          return "capture-report: invalid value " + quoted(value) +
                 " for --format (text, json or csv)";
        }
        break;
      case plot:
        parsed.plotPath = value;
        break;
      case sequence:
        if (value == "streams") {
          parsed.settings.sequence = sequenceMode::streams;
        } else if (value == "counter") {
          parsed.settings.sequence = sequenceMode::counter;
        } else if (value == "none") {
          parsed.settings.sequence = sequenceMode::none;
        } else {
          return "capture-report: invalid value " + quoted(value) +
                 " for --sequence (streams, counter or none)";
        }
        break;
      case sendTime:
        if (value == "us") {
          parsed.settings.sendTime = sendTimeMode::microseconds;
        } else if (value == "ns") {
          parsed.settings.sendTime = sendTimeMode::nanoseconds;
        } else if (value == "none") {
          parsed.settings.sendTime = sendTimeMode::none;
        } else {
          return "capture-report: invalid value " + quoted(value) +
                 " for --send-time (us, ns or none)";
        }
        break;
      case sent: {
        const std::size_t equals = value.find('=');
        uint64_t count = 0;
        uint32_t stream = 0;
        const bool named = equals != std::string::npos;
        // "3=1000" has its '=' at 1, giving stream 3 and count 1000; a bare "1000" is the count
        // for each stream. An empty side, as in "=5" or "3=", is refused by decimal, and the
        // stream has to be below kStreams.
        if (!decimal(named ? value.substr(equals + 1) : value, count) ||
            (named && (!decimal(value.substr(0, equals), stream) || stream >= kStreams))) {
          return "capture-report: invalid value " + quoted(value) +
                 " for --sent (a count N, or K=N for stream K from 0 to 15)";
        }
        if (named) {
          // A stream named twice keeps the later count.
          parsed.settings.sentByStream[stream] = count;
        } else {
          parsed.settings.sentByEachStream = count;
        }
        break;
      }
      case ':':
        return "capture-report: " + name + " needs a value";
      default:
        return "capture-report: unknown option " + name.substr(0, name.find('='));
    }
  }
  // GNU getopt_long moves the operands behind the options as it reads, so what is left from optind
  // on are the files, even those given before an option. A lone "-" counts as an operand.
  parsed.files.assign(argv + optind, argv + argc);
  const analysisSettings& settings = parsed.settings;
  // Combinations are checked only after all options are read, so that their order on the command
  // line makes no difference. They are refused here, before a capture that may be long is read for
  // nothing.
  const bool anySent = settings.sentByEachStream || !settings.sentByStream.empty();
  if (anySent && settings.sequence == sequenceMode::none) {
    return "capture-report: --sent counts sequence numbers, and --sequence none has none";
  }
  if (!settings.sentByStream.empty() && settings.sequence == sequenceMode::counter) {
    return "capture-report: --sent K=N names a stream, and --sequence counter has one: give "
           "--sent N";
  }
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

// One line of a CSV, without its line feed: a record, or malformed (named on
// standard error, the first few of them).
struct lineReader {
  // The three references belong to readCapture's caller or its locals, so a reader must not
  // outlive that call.
  const std::string& shown;
  captureAnalysis& analysis;
  uint64_t& malformed;
  // Counts every line, malformed ones too, so that the numbers in messages match those an editor
  // shows.
  uint64_t lineNumber = 0;

  void take(std::string_view text, bool ended, bool overlong) {
    ++lineNumber;
    // A line without its line feed is refused even if it would parse: a record cut short, such as
    // 12 left of 1234, can look like a valid one with a wrong number.
    const std::optional<csvFields> fields = ended && !overlong ? parseCsvLine(text) : std::nullopt;
    if (fields) {
      addRecord(analysis, lineNumber, *fields);
      return;
    }
    if (++malformed > kMaxReportedMalformed) {
      return;
    }
    if (overlong) {
      std::fprintf(stderr,
                   "capture-report: %s:%" PRIu64
                   ": malformed line: longer than %zu bytes, skipped\n",
                   shown.c_str(), lineNumber, kMaxLine);
    } else {
      // Only the first 80 bytes are shown, as the line may be up to kMaxLine long.
      std::fprintf(stderr, "capture-report: %s:%" PRIu64 ": malformed line: %s\n", shown.c_str(),
                   lineNumber, quoted(text.substr(0, 80)).c_str());
    }
  }
};

// Streams one CSV into analysis, in large blocks; false when it could not be
// read at all (said on standard error). A read that fails part-way is said
// there too, and leaves the figures of the lines before it, marked incomplete.
bool readCapture(const std::string& name, captureAnalysis& analysis, uint64_t& malformed,
                 std::string& incomplete) {
  const bool standardInput = name == "-";
  const std::string shown = standardInput ? "standard input" : name;
  const int fd = standardInput ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "capture-report: %s: %s\n", shown.c_str(), std::strerror(errno));
    return false;
  }
  lineReader reader{shown, analysis, malformed};
  std::vector<char> block(kReadBlock);
  std::string carried;  // the start of a line that goes on in the next block
  // Set while the rest of a line longer than kMaxLine is being skipped, possibly over several
  // blocks, until its line feed is found.
  bool overlong = false;
  bool anyRead = false;
  int readErrno = 0;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    // A signal interrupted the read before it brought anything, so it is simply tried again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Kept at once, because close and the output calls below may change errno.
      readErrno = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    anyRead = true;
    const char* p = block.data();
    const char* const end = p + got;
    while (p < end) {
      const auto* const lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const std::size_t length = static_cast<std::size_t>((lineEnd != nullptr ? lineEnd : end) - p);
      // Checked before anything is appended, so carried never grows past kMaxLine. With 4000 bytes
      // carried and 200 more before the line feed, 4200 exceeds 4096: the carried part is dropped
      // and the line goes on as overlong.
      if (!overlong && carried.size() + length > kMaxLine) {
        overlong = true;
        carried.clear();
      }
      if (lineEnd == nullptr) {
        if (!overlong) {
          carried.append(p, length);
        }
        break;
      }
      // A line that lies wholly in the block is parsed in place, without a copy; only one that
      // spans blocks is put together in carried. For an overlong line p holds just its tail, which
      // take neither parses nor prints.
      if (overlong || carried.empty()) {
        reader.take(std::string_view(p, length), true, overlong);
      } else {
        carried.append(p, length);
        reader.take(carried, true, false);
      }
      carried.clear();
      overlong = false;
      p = lineEnd + 1;
    }
  }
  // After a failed read the unfinished line is left out, not counted as malformed: it was cut by
  // the error, not by the file's end.
  if (readErrno == 0 && (overlong || !carried.empty())) {
    reader.take(carried, false, overlong);  // the last line has no line feed
  }
  if (!standardInput) {
    close(fd);
  }
  if (readErrno != 0) {
    // Nothing was read at all, as with a directory, which opens but cannot be read. The capture is
    // then treated like one that did not open.
    if (!anyRead) {
      std::fprintf(stderr, "capture-report: %s: %s\n", shown.c_str(), std::strerror(readErrno));
      return false;
    }
    // Handed back to the caller, which stores it with the figures, so that a report can say they
    // are partial.
    incomplete = "read failed after line " + std::to_string(reader.lineNumber) + ": " +
                 std::strerror(readErrno) + "; the figures stop there";
    std::fprintf(stderr,
                 "capture-report: %s: %s (after line %" PRIu64 "; the figures stop there)\n",
                 shown.c_str(), std::strerror(readErrno), reader.lineNumber);
  }
  return true;
}

void printTextReports(const std::vector<namedCapture>& captures, const captureFigures& total) {
  // Counts the captures that were read, not the files named: with two files of which one cannot be
  // opened, the other is printed without heading or total.
  const bool several = captures.size() > 1;
  for (const auto& [name, figures] : captures) {
    if (several) {
      std::printf("== %s\n", name == "-" ? "standard input" : name.c_str());
    }
    printReport(stdout, figures);
    // Timelines are printed for each capture only; the total below has none.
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

// Each file goes through startAnalysis, readCapture and finishAnalysis in turn, and its figures
// are added to the total. Output waits until all are read, as the printers take the captures
// together. The exit status is 1 for unusable arguments, an unreadable or incomplete capture, a
// malformed line, a failed plot or failed output.
int main(int argc, char** argv) {
  options parsed;
  const std::string error = parseArguments(argc, argv, parsed);
  // Asked before the error, though the two do not meet: --help returns an empty error text.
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

  // Remembers a failure without stopping, so that the remaining files are still reported.
  bool failed = false;
  std::vector<namedCapture> captures;
  captureFigures total;
  for (const std::string& name : parsed.files) {
    // A fresh analysis for every file, so nothing carries over from one capture to the next.
    auto analysis = std::make_unique<captureAnalysis>();
    analysisSettings settings = parsed.settings;
    // The interval in effect, which may be the plot's one second, replaces the one in the copy;
    // parsed keeps what the user asked for, which is needed further down.
    settings.intervalUs = intervalUs;
    startAnalysis(*analysis, settings);
    uint64_t malformed = 0;
    std::string incomplete;
    // An unreadable file adds nothing to the captures or the total, and the next one is tried.
    if (!readCapture(name, *analysis, malformed, incomplete)) {
      failed = true;
      continue;
    }
    failed = failed || malformed != 0 || !incomplete.empty();
    captureFigures figures = finishAnalysis(*analysis);
    // The working state is no longer needed once the figures are out, so it is freed before the
    // plot is drawn.
    analysis.reset();
    // The analysis sees only valid records, so the reader's count and its error text are added by
    // hand.
    figures.malformed = malformed;
    figures.incomplete = incomplete;
    if (parsed.format == outputFormat::csv && !figures.timelineLeftOut.empty()) {
      std::fprintf(stderr, "capture-report: %s: timeline left out: %s\n",
                   name == "-" ? "standard input" : name.c_str(), figures.timelineLeftOut.c_str());
    }
    // Has to come before the timeline is cleared below, since the plot is drawn from it.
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
    // Added before the move on the next line, which leaves figures without its contents.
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
  // Output is buffered, so a full disk or a closed pipe may show only at the flush; ferror catches
  // a write that failed earlier. Without this check a truncated report could end with status 0.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "capture-report: standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return failed ? 1 : 0;
}
