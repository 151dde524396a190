#include "capture_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture_fingerprint.h"
#include "capture_lines.h"
#include "capture_names.h"
#include "csv_line.h"
#include "messages.h"
#include "text_fields.h"

namespace {

constexpr std::size_t kMaxReportedMalformed = 10;

// What is wrong with a line of three fields of digits alone that
// parseCsvLine refused: a number too large for its column, or a leading zero.
// Empty for any other line.
std::string digitsFault(std::string_view text) {
  std::string_view fields[3];
  for (std::size_t i = 0, at = 0; i < 3; ++i) {
    const std::size_t comma = i < 2 ? text.find(',', at) : text.size();
    if (comma == std::string_view::npos) {
      return "";
    }
    fields[i] = text.substr(at, comma - at);
    if (fields[i].empty() || fields[i].find_first_not_of("0123456789") != std::string_view::npos) {
      return "";
    }
    at = comma + 1;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Column 1 holds 32 bits of the datagram, the others 64.
    const std::string_view largest = i == 0 ? "4294967295" : "18446744073709551615";
    std::string_view digits =
        fields[i].substr(std::min(fields[i].find_first_not_of('0'), fields[i].size() - 1));
    if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) {
      return "column " + std::to_string(i + 1) + " is above " + std::string(largest) + " (" +
             (i == 0 ? "32" : "64") + " bits)";
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (fields[i].size() > 1 && fields[i][0] == '0') {
      return "column " + std::to_string(i + 1) + " has a leading zero (the receiver writes none)";
    }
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
  if (const std::string fault = digitsFault(text); !fault.empty()) {
    return shown + ": " + fault;
  }
  return shown + ": expected three unsigned decimal numbers separated by commas";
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

// The lines of a CSV as splitBlock hands them on: a record, or malformed
// (named on standard error, the first few of them).
struct lineReader {
  const std::string& shown;
  captureAnalysis& analysis;
  uint64_t& malformed;
  captureFingerprint* fingerprint;  // nullptr: none asked for

  void records(uint64_t firstLine, const csvFields* fields, std::size_t count) {
    if (fingerprint != nullptr) {
      for (std::size_t i = 0; i < count; ++i) {
        addToFingerprint(*fingerprint, fields[i]);
      }
    }
    addRecords(analysis, firstLine, fields, count);
  }

  // Any other line: a record still when it was carried across blocks.
  void other(uint64_t lineNumber, std::string_view text, bool ended, bool overlong) {
    const std::optional<csvFields> fields = ended && !overlong ? parseCsvLine(text) : std::nullopt;
    if (fields) {
      records(lineNumber, &*fields, 1);
      return;
    }
    if (++malformed > kMaxReportedMalformed) {
      return;
    }
    printError("%s line %" PRIu64 ": malformed line %s", shown.c_str(), lineNumber,
               malformedReason(text, ended, overlong).c_str());
  }
};

// Streams one CSV into analysis, in large blocks, its lines read by path;
// false when it could not be read at all (said on standard error). A read
// that fails part-way is said there too, and leaves the figures of the
// lines before it, marked incomplete.
bool readCapture(const std::string& name, linePath path, captureAnalysis& analysis,
                 uint64_t& malformed, readFailure& incomplete, captureFingerprint* fingerprint,
                 std::string& error) {
  const bool standardInput = name == "-";
  const std::string shown = shownName(name);
  const int fd = standardInput ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    printError("cannot read %s: %s", shown.c_str(), error.c_str());
    return false;
  }
  lineReader reader{shown, analysis, malformed, fingerprint};
  lineSplit split;
  split.path = path;
  std::vector<char> block(kReadBlock);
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
    const uint64_t linesBefore = split.lineNumber;
    splitBlock(split, block.data(), block.data() + got, reader);
    progress.lines += split.lineNumber - linesBefore;
  }
  if (readErrno == 0) {
    endSplit(split, reader);  // the last line has no line feed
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
    incomplete.failed = true;
    incomplete.afterLine = split.lineNumber;
    incomplete.error = readErrno;
    printError("cannot read %s: %s (after line %" PRIu64 "; the figures stop there)", shown.c_str(),
               std::strerror(readErrno), split.lineNumber);
  }
  return true;
}

// One capture read and analysed; its error when it could not be read at all.
namedCapture analyseFile(const std::string& name, const analysisSettings& settings, linePath path,
                         bool fingerprint) {
  const analysisHandle analysis = startAnalysis(settings);
  readOutcome read;
  std::string error;
  captureFingerprint print;
  if (!readCapture(name, path, *analysis, read.malformed, read.incomplete,
                   fingerprint ? &print : nullptr, error)) {
    return {name, {}, error, ""};
  }
  return {name, finishAnalysis(*analysis, read), "", fingerprint ? fingerprintText(print) : ""};
}

// The figures of each file, in the files' order: side by side on up to
// jobs threads, each taking the next file not yet taken.
std::vector<namedCapture> analyseFiles(const std::vector<std::string>& files,
                                       const analysisSettings& settings, std::size_t jobs,
                                       linePath path, bool fingerprints) {
  std::vector<namedCapture> captures(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      captures[i] = analyseFile(files[i], settings, path, fingerprints);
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

}  // namespace

std::vector<namedCapture> readCaptures(const std::vector<std::string>& files,
                                       const analysisSettings& settings, std::size_t jobs,
                                       linePath path, bool fingerprints) {
  progress.fileBytes = regularFileBytes(files);
  const progressLine shown(isatty(STDERR_FILENO) != 0);
  return analyseFiles(files, settings, jobs, path, fingerprints);
}

std::optional<fileGivenTwice> findFileGivenTwice(const std::vector<std::string>& files) {
  std::vector<std::pair<dev_t, ino_t>> seen(files.size());
  std::vector<bool> known(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat status {};
    known[i] =
        (files[i] == "-" ? fstat(STDIN_FILENO, &status) : stat(files[i].c_str(), &status)) == 0;
    seen[i] = {status.st_dev, status.st_ino};
    for (std::size_t j = 0; j < i && known[i]; ++j) {
      if (known[j] && seen[j] == seen[i]) {
        return fileGivenTwice{j, i};
      }
    }
  }
  return std::nullopt;
}
