// The figures of one capture, worked out while its CSV streams past: records,
// receive times and rate for any CSV; for a loadgen stream (column 1 the
// sequence number, column 2 the send time) also loss and loss periods,
// reordering and its extent, duplicates, one-way delay, delay variation and
// jitter, and, when asked, a timeline of fixed intervals of receive time.
//
// Memory grows with the number of distinct delay values and a bit for each
// sequence number a stream spans, never with the records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "csv_export.h"
#include "loadgen_datagram.h"

// One-way delay in microseconds -> how many first copies had it.
using delayCounts = std::map<int64_t, uint64_t>;

// The sequence figures of one stream, or of several summed.
struct sequenceFigures {
  uint64_t sent = 0;      // numbers the stream spans, lowest to highest seen
  uint64_t received = 0;  // distinct numbers received
  uint64_t lost = 0;
  uint64_t lossPeriods = 0;  // runs of consecutive lost numbers
  uint64_t longestLossPeriod = 0;
  uint64_t reordered = 0;  // arrived below the next expected number
  uint64_t largestExtent = 0;
  bool extentAtLeast = false;  // the largest extent reached past the history kept
  uint64_t duplicates = 0;     // copies beyond the first
  double jitterUs = 0;         // interarrival jitter at the end of the stream
};

struct streamFigures {
  uint32_t id = 0;
  sequenceFigures figures;
};

// One row of the timeline: the records whose receive time falls in
// [startUs, startUs + interval).
struct timelineRow {
  uint64_t startUs = 0;
  uint64_t records = 0;
  uint64_t lost = 0;  // lost numbers that the streams passed during the row
  uint64_t reordered = 0;
  std::optional<int64_t> delayP50Us;  // none when no first copy arrived in the row
  std::optional<int64_t> delayP99Us;
};

struct captureFigures {
  uint64_t records = 0;
  uint64_t malformed = 0;
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
  uint64_t timeSteppedBack = 0;  // records received before the record above them
  // Why the columns are no loadgen stream; empty when they are one. The
  // sequence and delay figures, and the timeline's, mean something only then.
  std::string notLoadgen;
  std::vector<streamFigures> streams;
  sequenceFigures total;  // the streams summed; jitter and extent the largest
  delayCounts delays;     // first copies only
  uint64_t intervalUs = 0;
  std::vector<timelineRow> timeline;
  std::string timelineLeftOut;  // why there is no timeline although one was asked for
};

// One bit per sequence number, in blocks allocated as numbers appear.
class seenSet {
 public:
  // Returns whether number was already in the set, and adds it.
  bool testAndSet(uint32_t number);
  // Calls gap(first, last) for each run of numbers in [low, high] not in the set.
  template <typename F>
  void forEachGap(uint32_t low, uint32_t high, F gap) const;

 private:
  static constexpr int kBlockShift = 16;
  static constexpr std::size_t kBlockWords = (std::size_t{1} << kBlockShift) / 64;
  std::unordered_map<uint32_t, std::vector<uint64_t>> blocks_;
  uint32_t lastBlock_ = UINT32_MAX;  // the block of the number before, as most are alike
  uint64_t* lastWords_ = nullptr;
};

// Arrivals that each raised a stream's highest number by one, from firstSeq
// (arrival firstIndex) to lastSeq: what the reordering extent looks back into.
struct maxRun {
  uint32_t firstSeq;
  uint32_t lastSeq;
  uint64_t firstIndex;
};

struct streamState {
  bool any = false;
  uint32_t lowest = 0;
  uint32_t highest = 0;     // the next expected number is one above
  sequenceFigures figures;  // but sent and the loss, which the end of the stream gives
  bool runsTrimmed = false;
  std::vector<maxRun> runs;
  int64_t lastTransitUs = 0;
  std::size_t firstRow = 0;               // the timeline row of the stream's first record
  std::vector<uint32_t> highestAtRowEnd;  // from firstRow on
};

struct captureAnalysis {
  uint64_t intervalUs = 0;  // 0: no timeline
  uint64_t records = 0;
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
  uint64_t timeSteppedBack = 0;
  uint64_t firstImplausibleLine = 0;  // the first delay that no loadgen stream gives
  std::array<streamState, kStreams> streams;
  seenSet seen;
  delayCounts delays;
  std::vector<timelineRow> rows;  // the last one still open
  delayCounts rowDelays;          // the open row's
  std::string timelineLeftOut;
};

// A send time further than this from its receive time is no loadgen stream's,
// however far apart the two hosts' clocks are set.
constexpr int64_t kPlausibleDelayUs = 3'600'000'000;
// A timeline of more rows than this is left out rather than filling memory.
constexpr std::size_t kMaxTimelineRows = 1'000'000;

// The record on the next line of the CSV (lineNumber counts them all).
void addRecord(captureAnalysis& analysis, uint64_t lineNumber, const csvFields& record);
captureFigures finishAnalysis(captureAnalysis& analysis);

// Adds a capture to the total of several: counts summed, delays merged, the
// largest extent and jitter; no streams or timeline. When one capture is no
// loadgen stream, the total is none either.
void addCapture(captureFigures& total, const captureFigures& capture);

// Nearest rank: the smallest value with at least p of all values at or below it.
int64_t percentile(const delayCounts& counts, double p);

// The one-way delay figures of the report, of counts that are not empty.
struct delaySummary {
  int64_t min, p50, p90, p99, p999, max;
};
delaySummary summarizeDelays(const delayCounts& counts);

// part / whole, 0 when whole is.
double fractionOf(uint64_t part, uint64_t whole);
// Records a second between the first and the last receive time.
double meanRate(const captureFigures& capture);
// A timeline row's start in seconds after the first record, and its rate.
double rowOffsetSeconds(const captureFigures& capture, const timelineRow& row);
double rowRate(const captureFigures& capture, const timelineRow& row);

// Microseconds since the epoch as ISO 8601 UTC: 2026-12-22T16:30:00.123456Z.
std::string isoTime(uint64_t microseconds);

template <typename F>
void seenSet::forEachGap(uint32_t low, uint32_t high, F gap) const {
  constexpr uint64_t kNone = UINT64_MAX;
  const uint64_t end = uint64_t{high} + 1;
  uint64_t gapStart = kNone;
  for (uint64_t n = low; n < end;) {
    const auto found = blocks_.find(static_cast<uint32_t>(n >> kBlockShift));
    if (found == blocks_.end()) {  // a whole block of numbers never seen
      gapStart = gapStart == kNone ? n : gapStart;
      n = std::min(end, ((n >> kBlockShift) + 1) << kBlockShift);
      continue;
    }
    const uint64_t word = found->second[(n & ((1u << kBlockShift) - 1)) / 64];
    const uint64_t wordEnd = std::min(end, (n | 63) + 1);
    if (n % 64 == 0 && wordEnd == n + 64 && (word == 0 || word == ~uint64_t{0})) {
      if (word == 0) {
        gapStart = gapStart == kNone ? n : gapStart;
      } else if (gapStart != kNone) {
        gap(static_cast<uint32_t>(gapStart), static_cast<uint32_t>(n - 1));
        gapStart = kNone;
      }
      n += 64;
      continue;
    }
    for (; n < wordEnd; ++n) {
      if (((word >> (n % 64)) & 1) == 0) {
        gapStart = gapStart == kNone ? n : gapStart;
      } else if (gapStart != kNone) {
        gap(static_cast<uint32_t>(gapStart), static_cast<uint32_t>(n - 1));
        gapStart = kNone;
      }
    }
  }
  if (gapStart != kNone) {
    gap(static_cast<uint32_t>(gapStart), high);
  }
}
