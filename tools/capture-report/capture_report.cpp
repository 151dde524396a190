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
#include "capture_names.h"
#include "capture_reading.h"
#include "messages.h"
#include "name_encoding.h"
#include "report_figures.h"
#include "report_json.h"
#include "report_options.h"
#include "report_plot.h"
#include "report_reasons.h"
#include "sweep_summary.h"
#include "text_fields.h"
#include "version.h"
#include "wall_clock.h"

namespace {

// What --merge cannot be given with, and why; empty when the arguments are usable.
std::string mergeMisuse(const reportOptions& parsed) {
  // The tests run in order and the first that fails gives the answer. The options and the format
  // are weighed before the build and the files, so a --label given with --merge is told of even by
  // a build that could not merge at all.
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
  if (!parsed.stepsFile.empty() || parsed.lossBound) {
    return "--steps and --loss-bound belong where a sweep's capture is read: a merge's total "
           "leaves steps out";
  }
  if (!parsed.label.empty()) {
    return "--label names the captures where they are read; the documents carry theirs";
  }
  if (settings.intervalUs != 0 || !parsed.plotPath.empty()) {
    return kMergeHasNoTimeline;
  }
  // A null mergeRefusal means that the format can be written from merged documents; otherwise it
  // is the text to refuse with.
  if (parsed.format->mergeRefusal != nullptr) {
    return parsed.format->mergeRefusal;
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
  // readOptions leaves optind at the first argument that is not an option. With --help or
  // --version the rest goes unchecked, so neither needs a file to be named.
  if (std::string error = readOptions<reportOptions>(argc, argv, reportOptionRows(), parsed);
      !error.empty() || parsed.help || parsed.version) {
    return error;
  }
  parsed.files.assign(argv + optind, argv + argc);
  // At a terminal the list stays empty and the test for files further down refuses it, so that the
  // program does not sit waiting for a CSV to be typed.
  if (parsed.files.empty() && isatty(STDIN_FILENO) == 0) {
    parsed.files = {"-"};  // a pipe or a file on standard input
  }
  // Every test below concerns captures read from CSV, so --merge leaves here with only its own
  // rules applied.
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
    // streamsRead holds a bit a stream. With streams 0 and 2 read it is 5: a count for stream 2
    // passes (5 >> 2 & 1 is 1), and one for stream 1 is refused (5 >> 1 & 1 is 0).
    for (const auto& [id, count] : settings.sentByStream) {
      if ((settings.streamsRead >> id & 1) == 0) {
        return "--sent " + std::to_string(id) + "=N counts stream " + std::to_string(id) +
               ", which --stream does not read";
      }
    }
  }
  // Only FIRST is weighed here, not FIRST+N: 268435455 is taken and 268435456 refused. A --sent
  // with --sequence none was refused above, so any count that gets here belongs to streams, named
  // or found automatically.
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
  // The bound is carried by the plan that the steps file gives, so without --steps nothing would
  // hold it.
  if (parsed.lossBound && parsed.stepsFile.empty()) {
    return "--loss-bound bounds the loss of a sweep's steps: give --steps too";
  }
  if (!parsed.stepsFile.empty() &&
      (settings.sequence == sequenceMode::counter || settings.sequence == sequenceMode::none)) {
    return std::string("--steps counts the numbers of loadgen's streams, and --sequence ") +
           (settings.sequence == sequenceMode::none ? "none has none" : "counter reads one") +
           ": give --sequence streams, or leave --sequence out";
  }
  if (!parsed.stepsFile.empty() && settings.streamsRead != kAllStreams) {
    return "--steps counts the numbers of every stream of the sweep, and --stream leaves some "
           "unread, whose numbers would count as lost: leave --stream out";
  }
  if (parsed.files.empty()) {
    return "expected the CSV file of a capture (or one on standard input)";
  }
  const outputFormat& format = *parsed.format;
  // An interval of 0 means that none was given, and it is below any minimum, so this one test
  // catches both a missing --interval and one too short; the two get different words.
  if (format.minIntervalUs != 0 && parsed.settings.intervalUs < format.minIntervalUs) {
    return parsed.settings.intervalUs == 0
               ? std::string("--format ") + format.word +
                     " writes the timeline: give --interval too"
               : std::string("--format ") + format.word + " needs " + format.tooShort;
  }
  if (format.needsJson && !jsonReportAvailable()) {
    return std::string("this build has no --format ") + format.word +
           ": nlohmann-json was missing when it was configured (Debian: nlohmann-json3-dev)";
  }
  // The ending is looked at before any capture is read, so a long read does not end in a plot that
  // cannot be written.
  if (!parsed.plotPath.empty() && !plotFormatOf(parsed.plotPath)) {
    return "--plot writes the format its file's name ends in, " + std::string(kPlotExtensions) +
           ", and " + quoted(parsed.plotPath) + " ends in none of them";
  }
  // plotPath is a single path and main draws once for each capture, so a second capture would draw
  // to the same path as the first.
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
  // The affinity mask, rather than the number of CPUs in the machine, keeps a process bound to two
  // CPUs at two threads. When the mask cannot be had, one thread does the reading.
  if (jobs == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    jobs = sched_getaffinity(0, sizeof cpus, &cpus) == 0
               ? static_cast<std::size_t>(CPU_COUNT(&cpus))
               : 1;
  }
  // No more threads than files, since a file is read by one thread: 8 CPUs and 3 files give 3, and
  // --jobs 2 with 3 files gives 2. The inner max keeps the upper bound at 1 or more, as std::clamp
  // is undefined when its upper bound is below its lower.
  return std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(parsed.files.size(), 1));
}

// This host's name, the label of its captures unless --label names another.
std::string hostName() {
  // Zeroed, and offered one byte short, so that the name ends in a null byte even when gethostname
  // cuts a long one without ending it.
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

// The exit status is 0 only when the output was written and nothing failed on the way. A capture
// that could not be read, or that has malformed lines or is incomplete, makes it 1, yet the report
// is still written from what there is.
int main(int argc, char** argv) {
  setProgramName("capture-report");
  reportOptions parsed;
  const std::string error = parseArguments(argc, argv, parsed);
  // Help and version are looked at before the error, as parseArguments may return one beside them.
  if (parsed.help) {
    std::fputs(reportUsage().c_str(), stdout);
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
    // kVersion is written by its length, which printf takes as an int, so it need not end in a
    // null byte.
    std::printf("capture-report %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    return misuse(error);
  }
  std::string pathError;
  // Settled before any file is looked at, so a line reader that cannot be used ends the run at
  // once.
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
  const std::string label = parsed.label.empty() ? hostName() : parsed.label;
  // Made anew at each call, so that its time is the moment of the call: for captures, after they
  // have been read. It takes parsed.settings, not the copy changed further down, so a report never
  // claims an interval that only the plot asked for.
  const auto context = [&] {
    return reportContext{label,
                         parsed.settings,
                         std::string(kVersion),
                         std::vector<std::string>(argv, argv + argc),
                         isoTime(static_cast<uint64_t>(wallClockMicroseconds())),
                         parsed.settings.intervalUs != 0};
  };
  // The conditional calls context() only for a merge; a run that reads captures makes its own once
  // reading is over.
  const int merged =
      parsed.merge ? mergeDocuments(parsed.files, parsed.format->needsJson, context()) : 0;
  if (parsed.merge) {
    // Standard output is buffered, so a full disk may show only at the flush. Without this test a
    // report cut short would end with status 0.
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
  // A copy, because the steps and the plot's interval are added to it while parsed.settings must
  // stay as the command line gave it.
  analysisSettings settings = parsed.settings;
  if (!parsed.stepsFile.empty()) {
    std::string stepsError;
    std::shared_ptr<sweepSummary> plan = readSweepSummary(parsed.stepsFile, stepsError);
    if (!plan) {
      printError("%s", stepsError.c_str());
      return 1;
    }
    // Set before the move, which leaves plan null. Without --loss-bound the bound is 0.
    plan->lossBound = parsed.lossBound.value_or(0);
    settings.steps = std::move(plan);
  }
  if (!timelineShown && !parsed.plotPath.empty()) {
    settings.intervalUs = 1'000'000;
  }
  std::vector<namedCapture> captures =
      readCaptures(parsed.files, settings, jobsFor(parsed), *path, parsed.format->fingerprint);
  // Gathers failures instead of returning at the first, so one bad capture does not cost the
  // figures of the others.
  bool failed = false;
  captureFigures total;
  for (namedCapture& capture : captures) {
    const std::string& name = capture.name;
    captureFigures& figures = capture.figures;
    // Such a capture has no figures to add or draw, but it stays in captures and is handed to the
    // format with the rest.
    if (!capture.error.empty()) {
      failed = true;
      continue;
    }
    // Malformed lines or a missing part count against the exit status only: the figures that were
    // read still go into the plot and the total.
    failed = failed || figures.malformed != 0 || figures.incomplete;
    if (parsed.format->warnsTimelineLeftOut && figures.timelineLeftOut) {
      printWarning("%s: timeline left out: %s", shownName(name).c_str(),
                   reasonWords(figures.timelineLeftOut).c_str());
    }
    if (!parsed.plotPath.empty()) {
      // Runs for one capture at most, as parseArguments refuses --plot with several files. A plot
      // that fails leaves the report to be written all the same.
      const std::string plotError = plotTimeline(figures, parsed.plotPath, captureLabel(name));
      if (!plotError.empty()) {
        printError("%s", plotError.c_str());
        failed = true;
      }
    }
    addCapture(total, figures, encodedName(name));
  }
  const reportContext made = context();
  // A format that cannot write the report returns why, and an empty text once it has written it.
  if (const std::string refused = parsed.format->write(stdout, {captures, total, made});
      !refused.empty()) {
    printError("%s", refused.c_str());
    return 1;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError("cannot write standard output: %s", std::strerror(errno));
    return 1;
  }
  return failed ? 1 : 0;
}
