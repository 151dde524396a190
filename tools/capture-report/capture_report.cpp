// capture-report: the figures of captures written by the receiver, each CSV
// read as a stream so that a capture of any size needs only the memory its
// figures need (capture_analysis.h says what they are).
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
#include "csv_line.h"
#include "messages.h"
#include "report_figures.h"
#include "report_json.h"
#include "report_plot.h"
#include "report_text.h"
#include "text_fields.h"
#include "version.h"
#include "wall_clock.h"

namespace {

constexpr std::size_t kMaxReportedMalformed = 10;
// A line longer than this is malformed, and skipped without being held: the
// receiver's lines are at most 52 bytes.
constexpr std::size_t kMaxLine = 4096;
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
    "  --sent FIRST+N     numbered from FIRST (a counter that does not start at 0)\n"
    "  --sent K=N         stream K sent N (repeat for several streams; K=FIRST+N too)\n"
    "  --interval S       a timeline too: a row every S seconds of receive time\n"
    "  --format F         text (the default), json (the whole report), or csv (the\n"
    "                     timeline; needs --interval)\n"
    "  --plot FILE.png    draw delay, rate and loss over time with gnuplot (one\n"
    "                     capture; a row a second unless --interval says otherwise)\n"
    "  --jobs N           read N files at once (default: one a file, up to the CPUs\n"
    "                     this process may use)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Without a file, and with standard input not a terminal, reads standard input.\n";

enum class outputFormat { text, json, csv };

struct reportOptions {
  analysisSettings settings;  // settings.intervalUs: --interval's, 0 without it
  outputFormat format = outputFormat::text;
  std::string plotPath;
  std::vector<std::string> files;
  std::size_t jobs = 0;  // threads to read with; 0: one a file up to the CPUs
  bool help = false;
  bool version = false;
};

// Sets chosen to the choice that value names; false when it names none.
template <typename Choice>
bool choose(const std::string& value,
            std::initializer_list<std::pair<std::string_view, Choice>> choices, Choice& chosen) {
  for (const auto& [name, choice] : choices) {
    if (value == name) {
      chosen = choice;
      return true;
    }
  }
  return false;
}

// Returns an error text, empty when the arguments are usable.
std::string parseArguments(int argc, char** argv, reportOptions& parsed) {
  enum { interval = 1, format, plot, sequence, sendTime, sent, jobs, version };
  const option longOptions[] = {
      {"sequence", required_argument, nullptr, sequence},
      {"send-time", required_argument, nullptr, sendTime},
      {"sent", required_argument, nullptr, sent},
      {"interval", required_argument, nullptr, interval},
      {"format", required_argument, nullptr, format},
      {"plot", required_argument, nullptr, plot},
      {"jobs", required_argument, nullptr, jobs},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version},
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
      case version:
        parsed.version = true;
        return "";
      case interval: {
        double seconds = 0;
        if (!parseNumber(value, seconds) || !(seconds >= 1e-6 && seconds <= 1e9)) {
          return "invalid value " + quoted(value) + " for --interval (seconds, 0.000001 or more)";
        }
        parsed.settings.intervalUs = static_cast<uint64_t>(std::llround(seconds * 1e6));
        break;
      }
      case format:
        if (!choose(value,
                    {{"text", outputFormat::text},
                     {"json", outputFormat::json},
                     {"csv", outputFormat::csv}},
                    parsed.format)) {
          return "invalid value " + quoted(value) + " for --format (text, json or csv)";
        }
        break;
      case plot:
        parsed.plotPath = value;
        break;
      case jobs:
        if (!parseNumber(value, parsed.jobs) || parsed.jobs == 0 || parsed.jobs > 1024) {
          return "invalid value " + quoted(value) + " for --jobs (threads, 1 to 1024)";
        }
        break;
      case sequence:
        if (!choose(value,
                    {{"streams", sequenceMode::streams},
                     {"counter", sequenceMode::counter},
                     {"none", sequenceMode::none}},
                    parsed.settings.sequence)) {
          return "invalid value " + quoted(value) + " for --sequence (streams, counter or none)";
        }
        break;
      case sendTime:
        if (!choose(value,
                    {{"us", sendTimeMode::microseconds},
                     {"ns", sendTimeMode::nanoseconds},
                     {"none", sendTimeMode::none}},
                    parsed.settings.sendTime)) {
          return "invalid value " + quoted(value) + " for --send-time (us, ns or none)";
        }
        break;
      case sent: {
        const std::size_t equals = value.find('=');
        const bool named = equals != std::string::npos;
        const std::string countText = named ? value.substr(equals + 1) : value;
        const std::size_t plus = countText.find('+');
        sentCount count;
        uint32_t stream = 0;
        if (!parseNumber(countText.substr(plus == std::string::npos ? 0 : plus + 1), count.count) ||
            (plus != std::string::npos &&
             (!parseNumber(countText.substr(0, plus), count.first) || count.first > UINT32_MAX)) ||
            (named && (!parseNumber(value.substr(0, equals), stream) || stream >= kStreams))) {
          return "invalid value " + quoted(value) +
                 " for --sent (a count N or FIRST+N, the sender's first number and its count; "
                 "K=N or K=FIRST+N for stream K from 0 to 15)";
        }
        if (named) {
          parsed.settings.sentByStream[stream] = count;
        } else {
          parsed.settings.sentByEachStream = count;
        }
        break;
      }
      case ':':
        return name + " needs a value";  // a known option, so no byte to quote
      default:
        return "unknown option " + quoted(name.substr(0, name.find('=')));
    }
  }
  parsed.files.assign(argv + optind, argv + argc);
  if (parsed.files.empty() && isatty(STDIN_FILENO) == 0) {
    parsed.files = {"-"};  // a pipe or a file on standard input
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
  if (parsed.format == outputFormat::csv && parsed.settings.intervalUs == 0) {
    return "--format csv writes the timeline: give --interval too";
  }
  if (parsed.format == outputFormat::json && !jsonReportAvailable()) {
    return "this build has no --format json: nlohmann-json was missing when it "
           "was configured (Debian: nlohmann-json3-dev)";
  }
  if (!parsed.plotPath.empty() && parsed.files.size() > 1) {
    return "--plot draws one capture, and " + std::to_string(parsed.files.size()) +
           " files were given";
  }
  return "";
}

// What is wrong with a line that parseCsvLine refused, for its message.
std::string malformedReason(std::string_view text, bool ended, bool overlong) {
  if (overlong) {
    return "longer than " + std::to_string(kMaxLine) + " bytes, skipped";
  }
  const std::string shown = quoted(text.substr(0, 80)) + (text.size() > 80 ? "..." : "");
  if (!ended) {
    return shown + ": no line feed at the end of the file";
  }
  if (!text.empty() && text.back() == '\r' && parseCsvLine(text.substr(0, text.size() - 1))) {
    return shown + ": a CRLF line end (the receiver ends its lines with a line feed alone)";
  }
  return shown + ": expected three unsigned decimal numbers separated by commas";
}

// What a capture is called in the report: "-" is standard input.
std::string captureLabel(const std::string& name) {
  return name == "-" ? "standard input" : name;
}

// A file's name in messages: quoted, as the receiver quotes it.
std::string shownName(const std::string& name) {
  return name == "-" ? captureLabel(name) : quoted(name);
}

// How far the reading of every file has come, for the progress line: lines
// of all of them, and bytes of those that are regular files, whose sizes add
// up to fileBytes.
struct readProgress {
  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> bytes{0};
  uint64_t fileBytes = 0;
};
readProgress progress;

// The sizes of the regular files among the inputs (a pipe has none).
uint64_t regularFileBytes(const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const std::string& name : files) {
    struct stat status {};
    if (name != "-" && stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      bytes += static_cast<uint64_t>(status.st_size);
    }
  }
  return bytes;
}

// While the files are read, a line on standard error when it is a terminal,
// drawn after the first second and redrawn each second after, and erased
// when reading ends (the destructor), before the report prints.
class progressLine {
 public:
  explicit progressLine(bool shown) {
    if (shown) {
      ticker_ = std::thread([this] { run(); });
    }
  }
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;
  ~progressLine() {
    if (ticker_.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      wake_.notify_one();
      ticker_.join();
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool drawn = false;
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
      std::string line =
          "\r\x1b[Kcapture-report: read " + std::to_string(progress.lines) + " lines";
      if (progress.fileBytes != 0) {
        char share[64];
        std::snprintf(
            share, sizeof share, " (%.0f%% of the files' bytes)",
            100.0 * static_cast<double>(progress.bytes) / static_cast<double>(progress.fileBytes));
        line += share;
      }
      std::fputs(line.c_str(), stderr);
      drawn = true;
    }
    if (drawn) {
      std::fputs("\r\x1b[K", stderr);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread ticker_;
};

// One line of a CSV, without its line feed: a record, or malformed (named on
// standard error, the first few of them).
struct lineReader {
  const std::string& shown;
  captureAnalysis& analysis;
  uint64_t& malformed;
  uint64_t lineNumber = 0;

  // A line that parseCsvLineAt read.
  void take(const csvFields& fields) { addRecord(analysis, ++lineNumber, fields); }

  void take(std::string_view text, bool ended, bool overlong) {
    ++lineNumber;
    const std::optional<csvFields> fields = ended && !overlong ? parseCsvLine(text) : std::nullopt;
    if (fields) {
      addRecord(analysis, lineNumber, *fields);
      return;
    }
    if (++malformed > kMaxReportedMalformed) {
      return;
    }
    printError("%s line %" PRIu64 ": malformed line %s", shown.c_str(), lineNumber,
               malformedReason(text, ended, overlong).c_str());
  }
};

// Streams one CSV into analysis, in large blocks; false when it could not be
// read at all (said on standard error). A read that fails part-way is said
// there too, and leaves the figures of the lines before it, marked incomplete.
bool readCapture(const std::string& name, captureAnalysis& analysis, uint64_t& malformed,
                 std::string& incomplete, std::string& error) {
  const bool standardInput = name == "-";
  const std::string shown = shownName(name);
  const int fd = standardInput ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    printError("cannot read %s: %s", shown.c_str(), error.c_str());
    return false;
  }
  lineReader reader{shown, analysis, malformed};
  std::vector<char> block(kReadBlock);
  std::string carried;  // the start of a line that goes on in the next block
  bool overlong = false;
  bool anyRead = false;
  int readErrno = 0;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      readErrno = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    anyRead = true;
    if (!standardInput) {
      progress.bytes += static_cast<uint64_t>(got);
    }
    const uint64_t linesBefore = reader.lineNumber;
    const char* p = block.data();
    const char* const end = p + got;
    while (p < end) {
      // Most lines are records, read in one pass up to their line feed; any
      // other line, and one that goes on in the next block, is found first.
      if (carried.empty() && !overlong) {
        csvFields fields;
        for (const char* next; p < end && (next = parseCsvLineAt(p, end, fields)) != nullptr;
             p = next) {
          reader.take(fields);
        }
        if (p == end) {
          break;
        }
      }
      const auto* const lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const std::size_t length = static_cast<std::size_t>((lineEnd != nullptr ? lineEnd : end) - p);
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
    progress.lines += reader.lineNumber - linesBefore;
  }
  if (readErrno == 0 && (overlong || !carried.empty())) {
    reader.take(carried, false, overlong);  // the last line has no line feed
  }
  if (!standardInput) {
    close(fd);
  }
  if (readErrno != 0) {
    if (!anyRead) {
      error = std::strerror(readErrno);
      printError("cannot read %s: %s", shown.c_str(), error.c_str());
      return false;
    }
    incomplete = "read failed after line " + std::to_string(reader.lineNumber) + ": " +
                 std::strerror(readErrno) + "; the figures stop there";
    printError("cannot read %s: %s (after line %" PRIu64 "; the figures stop there)", shown.c_str(),
               std::strerror(readErrno), reader.lineNumber);
  }
  return true;
}

// One capture read and analysed; its error when it could not be read at all.
namedCapture analyseFile(const std::string& name, const analysisSettings& settings) {
  const analysisHandle analysis = startAnalysis(settings);
  readOutcome read;
  std::string error;
  if (!readCapture(name, *analysis, read.malformed, read.incomplete, error)) {
    return {name, {}, error};
  }
  return {name, finishAnalysis(*analysis, read), ""};
}

// The figures of each file, in the files' order: side by side on up to
// jobs threads, each taking the next file not yet taken.
std::vector<namedCapture> analyseFiles(const std::vector<std::string>& files,
                                       const analysisSettings& settings, std::size_t jobs) {
  std::vector<namedCapture> captures(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      captures[i] = analyseFile(files[i], settings);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < jobs; ++t) {
    threads.emplace_back(work);
  }
  work();
  for (std::thread& thread : threads) {
    thread.join();
  }
  return captures;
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

void printTextReports(const std::vector<namedCapture>& captures, const captureFigures& total,
                      bool timelineShown) {
  const bool several = captures.size() > 1;
  std::size_t unreadable = 0;
  for (const namedCapture& capture : captures) {
    if (several) {
      std::printf("== %s\n", captureLabel(capture.name).c_str());
    }
    if (!capture.error.empty()) {
      std::printf("cannot read: %s\n", capture.error.c_str());
      ++unreadable;
      continue;
    }
    printReport(stdout, capture.figures);
    printTimelineTable(stdout, capture.figures, timelineShown);
    if (capture.figures.malformed != 0) {
      std::printf("malformed lines: %" PRIu64 "\n", capture.figures.malformed);
    }
  }
  if (several) {
    std::printf("== total of %zu captures", captures.size() - unreadable);
    if (unreadable != 0) {
      std::printf(" (%zu more could not be read)", unreadable);
    }
    std::printf("\n");
    printReport(stdout, total);
  }
}

// Why figures are left out, in words that name the option that reads them anyway.
std::string wording(const leftOut& why) {
  const std::string anyway =
      "; --sequence streams (or counter) reads column 1 as sequence numbers anyway";
  switch (why.reason) {
    case leftOutReason::none:
      return "";
    case leftOutReason::sequenceNone:
      return "--sequence none";
    case leftOutReason::columnConstant:
      return "column 1 holds " + std::to_string(why.first) +
             " on every line, so it is no sequence number (a sender's counter goes in bytes 4-7 "
             "of the datagram, in the sender's little-endian order)" +
             anyway;
    case leftOutReason::tooSparse:
      return "sequence numbers too sparse: " + std::to_string(why.first) + " missing among " +
             std::to_string(why.second) + anyway;
    case leftOutReason::sendTimeNone:
      return "--send-time none";
    case leftOutReason::noSendTime:
      return "column 2 is no send time: more than an hour from the receive time at line " +
             std::to_string(why.first) +
             "; --send-time us (or ns) reads column 2 as send times anyway";
    case leftOutReason::noFirstCopy:
      return "no first copy arrived";
    case leftOutReason::notEveryCapture:
      return "not every capture has them";
    case leftOutReason::tooManyRows:
      return "the receive times span more than " + std::to_string(why.first) + " intervals";
    case leftOutReason::streamsInterleave:
      return "streams " + std::to_string(why.first) + " and " + std::to_string(why.second) +
             " meet as one counter's numbers do across " +
             std::to_string(uint64_t{why.second} << kStreamShift) +
             ", but their records interleave as two senders' streams do; --sequence streams "
             "reads them as two streams, --sequence counter as one counter";
    case leftOutReason::sentIntoStreamApart:
      return "the sender's count runs from stream " + std::to_string(why.first) + " into stream " +
             std::to_string(why.second) +
             ", which arrived as a stream of its own; --sequence counter reads column 1 as one "
             "counter, --sent K=N counts each stream alone";
  }
  return "";
}

// The figures' reasons in words, for the outputs.
void wordReasons(captureFigures& figures) {
  figures.noSequence = wording(figures.sequenceLeftOut);
  figures.noDelay = wording(figures.delayLeftOut);
  figures.noTimeline = wording(figures.timelineLeftOut);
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
    return 0;
  }
  if (parsed.version) {
    std::printf("capture-report %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    return misuse(error);
  }
  // Whether there is a timeline, decided once: the one --interval asks for,
  // printed; or, for the plot alone, a row a second that it draws and no
  // report prints.
  const bool timelineShown = parsed.settings.intervalUs != 0;
  analysisSettings settings = parsed.settings;
  if (!timelineShown && !parsed.plotPath.empty()) {
    settings.intervalUs = 1'000'000;
  }
  progress.fileBytes = regularFileBytes(parsed.files);
  std::vector<namedCapture> captures;
  {
    const progressLine shown(isatty(STDERR_FILENO) != 0);
    captures = analyseFiles(parsed.files, settings, jobsFor(parsed));
  }
  bool failed = false;
  captureFigures total;
  for (namedCapture& capture : captures) {
    const std::string& name = capture.name;
    captureFigures& figures = capture.figures;
    if (!capture.error.empty()) {
      failed = true;
      continue;
    }
    failed = failed || figures.malformed != 0 || !figures.incomplete.empty();
    wordReasons(figures);
    if (parsed.format == outputFormat::csv && !figures.noTimeline.empty()) {
      printWarning("%s: timeline left out: %s", shownName(name).c_str(),
                   figures.noTimeline.c_str());
    }
    if (!parsed.plotPath.empty()) {
      const std::string plotError = plotTimeline(figures, parsed.plotPath, captureLabel(name));
      if (!plotError.empty()) {
        printError("%s", plotError.c_str());
        failed = true;
      }
    }
    addCapture(total, figures);
  }
  wordReasons(total);
  switch (parsed.format) {
    case outputFormat::text:
      printTextReports(captures, total, timelineShown);
      break;
    case outputFormat::csv:
      printTimelineCsv(stdout, captures);
      break;
    case outputFormat::json: {
      reportContext context{std::string(kVersion), std::vector<std::string>(argv, argv + argc),
                            isoTime(static_cast<uint64_t>(wallClockMicroseconds())), timelineShown};
      std::fputs(jsonReport(captures, total, context).c_str(), stdout);
      break;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError("cannot write standard output: %s", std::strerror(errno));
    return 1;
  }
  return failed ? 1 : 0;
}
