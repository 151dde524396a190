// capture-report: statistics of a CSV file written by the receiver, read as a
// stream so that a capture of any size needs only the memory its statistics need.
//
// When the CSV comes from a loadgen stream, column 1 is a sequence number
// (stream in the top four bits) and column 2 the send time in microseconds:
// then gaps, reordering, duplicates and the one-way delay are reported too.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csv_export.h"
#include "loadgen_datagram.h"

namespace {

constexpr std::size_t kMaxReportedMalformed = 10;
// A loadgen stream's send time lies within an hour of its receive time, however
// far apart the two clocks are set; a second column of anything else does not.
constexpr int64_t kPlausibleDelayUs = 3'600'000'000;
// More than this many numbers missing for each one seen (beyond a thousand)
// is no stream that lost datagrams, but a first column of something else.
constexpr uint64_t kSparseFactor = 10;

struct streamState {
  uint64_t records = 0;
  uint32_t lowest = UINT32_MAX;
  uint32_t highest = 0;
  uint64_t outOfOrder = 0;  // lower than a number already seen in the stream
  bool any = false;
};

// One bit per sequence number, in blocks allocated as numbers appear.
class seenSet {
 public:
  // Returns whether number was already in the set, and adds it.
  bool testAndSet(uint32_t number) {
    std::vector<uint64_t>& block = blocks_[number >> kBlockShift];
    if (block.empty()) {
      block.resize(kBlockWords, 0);
    }
    const uint32_t bit = number & ((1u << kBlockShift) - 1);
    uint64_t& word = block[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    const bool seen = (word & mask) != 0;
    word |= mask;
    return seen;
  }

 private:
  static constexpr int kBlockShift = 16;
  static constexpr std::size_t kBlockWords = (std::size_t{1} << kBlockShift) / 64;
  std::unordered_map<uint32_t, std::vector<uint64_t>> blocks_;
};

// Nearest rank: the smallest value with at least p of all values at or below it.
int64_t percentile(const std::map<int64_t, uint64_t>& counts, uint64_t total, double p) {
  const auto rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total)));
  uint64_t seen = 0;
  for (const auto& [value, count] : counts) {
    seen += count;
    if (seen >= std::max<uint64_t>(rank, 1)) {
      return value;
    }
  }
  return counts.empty() ? 0 : counts.rbegin()->first;
}

}  // namespace

// Microseconds since the epoch as ISO 8601 UTC with microseconds:
// 2026-12-22T16:30:00.123456Z.
std::string isoTime(uint64_t microseconds) {
  const auto seconds = static_cast<time_t>(microseconds / 1'000'000);
  tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    return "out of range";
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06" PRIu64 "Z", microseconds % 1'000'000);
  return text;
}

// The last line of a report, when lines were malformed; returns the status.
int reportMalformed(uint64_t malformed) {
  if (malformed == 0) {
    return 0;
  }
  std::printf("malformed lines: %" PRIu64 "\n", malformed);
  return 1;
}

constexpr const char* kUsage =
    "usage: capture-report [options] <server<run id>.csv>\n"
    "Statistics of a capture: records, receive times, rate and, for a loadgen\n"
    "stream, loss, reordering, duplicates and one-way delay.\n"
    "  -h, --help   this text\n";

// Returns the file to read, or nothing with error set; help when asked for it.
const char* parseArguments(int argc, char** argv, bool& help, std::string& error) {
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages are ours, with the tool's prefix
  for (int choice; (choice = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1;) {
    if (choice == 'h') {
      help = true;
      return nullptr;
    }
    const std::string name = argv[optind - 1];
    error = "capture-report: unknown option " + name.substr(0, name.find('='));
    return nullptr;
  }
  if (optind + 1 < argc) {
    error = "capture-report: unexpected argument \"" + std::string(argv[optind + 1]) + "\"";
  } else if (optind + 1 > argc) {
    error = "capture-report: expected the CSV file of a capture";
  }
  return error.empty() ? argv[optind] : nullptr;
}

int main(int argc, char** argv) {
  bool help = false;
  std::string error;
  const char* const path = parseArguments(argc, argv, help, error);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (path == nullptr) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), kUsage);
    return 1;
  }
  FILE* const in = std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "capture-report: %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  uint64_t records = 0;
  uint64_t malformed = 0;
  uint64_t firstTime = 0;
  uint64_t lastTime = 0;
  uint64_t timeSteppedBack = 0;
  std::map<uint32_t, streamState> streams;
  seenSet seen;
  uint64_t duplicated = 0;
  std::map<int64_t, uint64_t> delays;  // one-way delay in microseconds -> count
  uint64_t firstImplausibleLine = 0;   // the first delay that no loadgen stream gives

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
    if (!fields) {
      if (++malformed <= kMaxReportedMalformed) {
        std::fprintf(stderr, "capture-report: %s:%" PRIu64 ": malformed line: \"%.*s\"\n", path,
                     lineNumber, static_cast<int>(std::min<std::size_t>(text.size(), 80)),
                     text.data());
      }
      continue;
    }
    const uint64_t value = fields->loggedValue;
    const uint64_t time = fields->receiveTimeUs;
    if (records == 0) {
      firstTime = time;
    } else if (time < lastTime) {
      ++timeSteppedBack;
    }
    lastTime = time;
    ++records;

    const uint32_t sequence = fields->loggedWord;
    streamState& stream = streams[streamOf(sequence)];
    ++stream.records;
    if (seen.testAndSet(sequence)) {
      ++duplicated;
    } else if (stream.any && sequence < stream.highest) {
      ++stream.outOfOrder;
    }
    stream.lowest = std::min(stream.lowest, sequence);
    stream.highest = std::max(stream.highest, sequence);
    stream.any = true;
    const auto delay = static_cast<int64_t>(time - value);
    if (firstImplausibleLine == 0 && (delay > kPlausibleDelayUs || delay < -kPlausibleDelayUs)) {
      firstImplausibleLine = lineNumber;
    }
    ++delays[delay];
  }
  const bool readError = std::ferror(in) != 0;
  std::free(line);
  std::fclose(in);
  if (readError) {
    std::fprintf(stderr, "capture-report: %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  std::printf("records: %" PRIu64 "\n", records);
  if (records > 0) {
    const double seconds = static_cast<double>(lastTime - firstTime) / 1e6;
    std::printf("first receive: %" PRIu64 " us (%s)\n", firstTime, isoTime(firstTime).c_str());
    std::printf("last receive: %" PRIu64 " us (%s)\n", lastTime, isoTime(lastTime).c_str());
    std::printf("duration: %.6f s\n", seconds);
    std::printf("mean rate: %.1f datagrams/s\n",
                seconds > 0 ? static_cast<double>(records - 1) / seconds : 0.0);
    if (timeSteppedBack != 0) {
      std::printf("receive time stepped back: %" PRIu64 " times\n", timeSteppedBack);
    }
    uint64_t missing = 0;
    uint64_t outOfOrder = 0;
    for (const auto& [id, stream] : streams) {
      outOfOrder += stream.outOfOrder;
      missing += uint64_t{stream.highest} - stream.lowest + 1;  // the numbers each stream spans
    }
    missing -= records - duplicated;  // less the distinct numbers seen
    // Columns that are not a loadgen stream give figures that mean nothing:
    // say so, and leave them out.
    const uint64_t distinct = records - duplicated;
    char notLoadgen[128] = "";  // why the columns are no loadgen stream, if they are not
    if (firstImplausibleLine != 0) {
      std::snprintf(notLoadgen, sizeof notLoadgen,
                    "send time more than an hour from the receive time at line %" PRIu64,
                    firstImplausibleLine);
    } else if (missing > kSparseFactor * distinct + 1000) {
      std::snprintf(notLoadgen, sizeof notLoadgen,
                    "sequence numbers too sparse: %" PRIu64 " missing among %" PRIu64, missing,
                    distinct);
    }
    if (notLoadgen[0] != '\0') {
      std::printf("not a loadgen stream (%s): sequence and delay figures left out\n", notLoadgen);
    } else {
      std::printf("streams: %zu\n", streams.size());
      std::printf("missing: %" PRIu64 "\n", missing);
      std::printf("out of order: %" PRIu64 "\n", outOfOrder);
      std::printf("duplicated: %" PRIu64 "\n", duplicated);
      std::printf("one-way delay us: min %" PRId64 " p50 %" PRId64 " p90 %" PRId64 " p99 %" PRId64
                  " max %" PRId64 "\n",
                  delays.begin()->first, percentile(delays, records, 0.50),
                  percentile(delays, records, 0.90), percentile(delays, records, 0.99),
                  delays.rbegin()->first);
    }
  }
  return reportMalformed(malformed);
}
