// The figures of one capture, worked out while its CSV streams past: records,
// receive times and rate for any CSV; when column 1 holds sequence numbers,
// loss and loss periods, reordering and its extent and duplicates; when column
// 2 holds send times, one-way delay, delay variation and jitter; and, when
// asked, a timeline of fixed intervals of receive time.
//
// Sequence numbers are unwrapped by serial-number arithmetic, so a stream may
// be of any length. Memory is bounded whatever the input: the delays in a
// delayHistogram, the numbers seen in a window of kSeenWindow numbers below
// each stream's highest, the reordering history in kMaxRuns runs a stream, and
// at most kMaxTimelineRows rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_steps.h"
#include "csv_line.h"
#include "delay_histogram.h"
#include "sequence_numbers.h"

// What column 1 holds: loadgen's stream in the top four bits and a 28-bit
// number below; a plain 32-bit counter; or no sequence number. automatic is
// loadgen's, unless the numbers are far too sparse to be any stream's.
enum class sequenceMode { automatic, streams, counter, none };
// What column 2 holds: microseconds or nanoseconds since the epoch of the
// moment the datagram was sent, or no time. automatic is microseconds, unless
// one of them lies more than an hour from its receive time.
enum class sendTimeMode { automatic, microseconds, nanoseconds, none };

// Every stream read, as without --stream.
constexpr uint32_t kAllStreams = (uint32_t{1} << kStreams) - 1;

// What a sender says it sent: count datagrams numbered from first (loadgen
// numbers from 0), first taken as the stream's number at or before its first
// arrival.
struct sentCount {
  sentCount(uint64_t n = 0) : count(n) {}  // NOLINT: a count alone is the common case
  sentCount(uint64_t from, uint64_t n) : first(from), count(n) {}
  uint64_t first = 0;
  uint64_t count = 0;
};

struct analysisSettings {
  uint64_t intervalUs = 0;  // 0: no timeline
  sequenceMode sequence = sequenceMode::automatic;
  sendTimeMode sendTime = sendTimeMode::automatic;
  // What the sender says it sent: for every stream that arrived, and for
  // streams by their number (which then count even when none of their
  // datagrams arrived, and go before the count for every stream).
  std::optional<sentCount> sentByEachStream;
  std::map<uint32_t, sentCount> sentByStream;
  // The streams read (--stream), a bit each by column 1's top four bits; the
  // records of the others are counted as not read, and nothing else.
  uint32_t streamsRead = kAllStreams;
  // A rate sweep's steps (--steps), whose numbers the records are counted
  // by; null without one.
  std::shared_ptr<const sweepSummary> steps;
};

// The sequence figures of one stream, or of several summed.
struct sequenceFigures {
  uint64_t sent = 0;      // numbers the stream spans, lowest to highest seen, or the sender's count
  uint64_t received = 0;  // distinct numbers received
  uint64_t lost = 0;
  uint64_t lossPeriods = 0;  // runs of consecutive lost numbers
  uint64_t longestLossPeriod = 0;
  uint64_t reordered = 0;  // arrived below the next expected number
  uint64_t largestExtent = 0;
  bool extentAtLeast = false;  // the largest extent reached past the history kept
  uint64_t duplicates = 0;     // copies beyond the first
  // Of those, the copies whose column 2 differs from their first copy's, as
  // a second sender's datagrams on the same stream do (a network's copy
  // carries its first's send time): told within kMarkWindow numbers below
  // the stream's highest.
  uint64_t otherSendTime = 0;
  // Arrivals so far behind the stream's highest number (kSeenWindow or more)
  // that a late first copy cannot be told from a duplicate: neither received
  // nor duplicates, and their numbers stay lost.
  uint64_t tooLate = 0;
  bool sentFromSender = false;  // for a total: every stream's was
  bool beyondSent = false;      // numbers arrived outside the sender's count
  // The sender's count was set aside: most arrivals lay outside the numbers
  // it names, so that it cannot be where this sender started.
  bool sentSetAside = false;
  uint64_t outsideSent = 0;    // arrivals outside the sender's count
  sentCount sentGiven;         // the count given, for a stream that has one
  uint32_t lowestArrival = 0;  // the stream's lowest number, as it arrived
};

// How a total takes each count of the sequence figures from its parts (a
// capture's streams, or the captures of a total): their sum, or the largest.
// One table, which the analysis merges by and the state writes, reads and
// checks for overflow by, under each count's key; since: the state's first
// version to hold it.
enum class countMerge { sum, largest };
struct sequenceCountRule {
  const char* key;
  uint64_t sequenceFigures::*field;
  countMerge merge;
  int since = 1;
};
inline constexpr sequenceCountRule kSequenceCountRules[] = {
    {"sent", &sequenceFigures::sent, countMerge::sum},
    {"received", &sequenceFigures::received, countMerge::sum},
    {"lost", &sequenceFigures::lost, countMerge::sum},
    {"loss_periods", &sequenceFigures::lossPeriods, countMerge::sum},
    {"longest_loss_period", &sequenceFigures::longestLossPeriod, countMerge::largest},
    {"reordered", &sequenceFigures::reordered, countMerge::sum},
    {"largest_reordering_extent", &sequenceFigures::largestExtent, countMerge::largest},
    {"duplicates", &sequenceFigures::duplicates, countMerge::sum},
    {"too_late", &sequenceFigures::tooLate, countMerge::sum},
    {"duplicates_other_send_time", &sequenceFigures::otherSendTime, countMerge::sum, 3},
};

struct streamFigures {
  uint32_t id = 0;
  sequenceFigures figures;
};

// The delays and jitter of one stream's first copies.
struct streamDelayFigures {
  uint32_t id = 0;
  delayHistogram delays;
  double jitterUs = 0;  // interarrival jitter at the end of the stream
};

// One row of the timeline: the records whose receive time falls in
// [startUs, startUs + interval).
struct timelineRow {
  uint64_t startUs = 0;
  uint64_t lengthUs = 0;  // the interval; for a last row that ends before it, up to the last record
  bool partial = false;
  uint64_t records = 0;
  uint64_t lost = 0;  // lost numbers that the streams passed during the row
  uint64_t reordered = 0;
  std::optional<int64_t> delayP50Us;  // none when no first copy arrived in the row
  std::optional<int64_t> delayP99Us;
  std::optional<int64_t> delayMinUs;  // the band the plot draws around them
  std::optional<int64_t> delayMaxUs;
};

// Why figures are left out, as a value: the analysis says which, and
// capture-report words it in its own options' words (report_reasons.h).
enum class leftOutReason {
  none,
  sequenceNone,      // --sequence none
  columnConstant,    // column 1 is `first` on every line
  tooSparse,         // `first` numbers missing among `second` received
  sendTimeNone,      // --send-time none
  noSendTime,        // a delay of more than an hour, at line `first`
  sendTimeConstant,  // column 2 is `first` on every line, and no time
  noFirstCopy,       // no first copy arrived
  // Nothing arrived, and no sender's count says what was sent.
  nothingArrived,
  // A total, some of whose captures have none: `second` of them left theirs
  // out, and `first` come from documents of an older state that lack them.
  notEveryCapture,
  noCaptureHasThem,  // a total, none of whose captures has delays
  tooManyRows,       // the receive times span more than `first` intervals
  // Streams `first` and `second` read as one counter across 2^28, whose
  // records then interleaved as two concurrent streams' do.
  streamsInterleave,
  // The sender's count of stream `first` runs into stream `second`, which
  // arrived as a stream of its own.
  sentIntoStreamApart,
};
struct leftOut {
  leftOutReason reason = leftOutReason::none;
  uint64_t first = 0;
  uint64_t second = 0;
  explicit operator bool() const { return reason != leftOutReason::none; }
};

// The first and the last receive time of a capture.
struct receiveSpan {
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
};

// Why a capture's figures stop before the end of its file: a read that failed
// after a line; for a total, that one of its captures' did.
struct readFailure {
  bool failed = false;
  uint64_t afterLine = 0;
  int error = 0;  // the system's error number
  bool ofAPart = false;
  explicit operator bool() const { return failed || ofAPart; }
};

struct captureFigures {
  uint64_t records = 0;  // of the streams read
  uint64_t notRead = 0;  // records of the streams that --stream does not name
  uint64_t malformed = 0;
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
  uint64_t timeSteppedBack = 0;  // records received before the record above them
  // Why there are no sequence figures, no delay figures, or no timeline
  // although one was asked for; none when they are there. The figures of
  // each mean something only then.
  leftOut sequenceLeftOut;
  leftOut delayLeftOut;
  leftOut timelineLeftOut;
  readFailure incomplete;  // why the figures stop before the end of the file
  std::vector<streamFigures> streams;
  sequenceFigures sequence;  // the streams summed; the extent the largest
  delayHistogram delays;     // first copies only, but strays
  // Read automatically: the first copies whose column 2 lay more than an
  // hour from their receive time, kept out of every delay figure; when more
  // than one in a hundred, the delays are left out (column 2 is no send
  // time). The line of the first of them.
  uint64_t strays = 0;
  uint64_t firstStrayLine = 0;
  // Under --send-time us or ns: the delays more than an hour away, which
  // count. The line of the first of them.
  uint64_t delaysOverAnHour = 0;
  uint64_t firstDelayOverAnHourLine = 0;
  // The interarrival jitter at the end: the largest of the streams', or
  // without sequence numbers every record's, in arrival order.
  double jitterUs = 0;
  // Each stream's delays and jitter, for the streams with first copies in the
  // order of their numbers; none without sequence numbers.
  std::vector<streamDelayFigures> streamDelays;
  uint64_t intervalUs = 0;  // the timeline's, 0 without one
  std::vector<timelineRow> timeline;
  std::size_t parts = 0;           // for a total of several captures: how many were added
  std::vector<receiveSpan> spans;  // for a total: each capture's, those with records
  // For a total: the captures whose delays were left out for their column 2
  // (no send time, or the same number on every line), which add nothing to
  // the total's delays; the names of the first kNamedLeftOut of them.
  uint64_t column2LeftOut = 0;
  std::vector<std::string> column2LeftOutNames;
  // For a total merged from states of older versions: how many captures
  // lack a figure that those versions did not hold, which the total then
  // leaves out.
  uint64_t lackingOtherSendTime = 0;
  uint64_t lackingDelaysOverAnHour = 0;
  // Nothing arrived, and the count for every stream (--sent N) was taken as
  // that of loadgen's default stream 0.
  bool sentReadAsStream0 = false;
  // Read as loadgen's streams, the numbers are streams 15 and 0 either side
  // of the wrap of 32 bits: most likely one 32-bit counter.
  bool counterAcrossWrap = false;
  // Stream k (1 to 15) read apart, whose numbers begin near 0 where those of
  // stream k - 1 end near the top of theirs: most likely one counter across
  // k * 2^28. 0: none.
  uint32_t counterAcrossStreams = 0;
  // Stream k (1 to 15) read as going on from stream k - 1, as one counter
  // across k * 2^28 reads: the lowest such k, 0 for none.
  uint32_t joinedAcrossStreams = 0;
  bool readAsCounter = false;  // column 1 was read as one 32-bit counter (--sequence counter)
  // A capture's steps of the sweep that --steps names; none without it, and
  // for a total, which leaves them out: each capture's sweep is its own.
  std::optional<sweepFigures> sweep;
  uint64_t sweepsLeftOut = 0;  // for a total: the captures with steps it adds
};

// A capture's figures under the name it was read by.
struct namedCapture {
  std::string name;  // the path as given, "-" for standard input
  captureFigures figures;
  std::string error;        // why it could not be read at all; then there are no figures
  std::string fingerprint;  // of its records (capture_fingerprint.h), where it was asked for
};

// How many numbers below a stream's highest are remembered as seen or not.
// They are forgotten kSettleChunk at a time, so a late first copy is always
// told from a duplicate up to kToldApart numbers behind the highest, and never
// from kSeenWindow on.
constexpr uint64_t kSeenWindow = uint64_t{1} << 22;
constexpr uint64_t kSettleChunk = uint64_t{1} << 16;
constexpr uint64_t kToldApart = kSeenWindow - kSettleChunk;
// How many numbers below a stream's highest keep their first copy's column 2
// (its low 32 bits), to tell a duplicate with another send time.
constexpr uint64_t kMarkWindow = uint64_t{1} << 16;

// A send time further than this from its receive time is no send time, however
// far apart the two hosts' clocks are set.
constexpr int64_t kPlausibleDelayUs = 3'600'000'000;
// A timeline of more rows than this is left out rather than filling memory.
constexpr std::size_t kMaxTimelineRows = 1'000'000;
// How many runs of the reordering extent's history a stream keeps: past it
// the older half is forgotten, and an extent that reaches back further is
// reported as a lower bound.
constexpr std::size_t kMaxRuns = std::size_t{1} << 14;

// The state of one capture's analysis (capture_analysis_state.h): its parts,
// made by startAnalysis and never copied.
struct captureAnalysis;
struct analysisDeleter {
  void operator()(captureAnalysis* analysis) const;
};
using analysisHandle = std::unique_ptr<captureAnalysis, analysisDeleter>;

analysisHandle startAnalysis(const analysisSettings& settings);
// The record on the next line of the CSV (lineNumber counts them all).
void addRecord(captureAnalysis& analysis, uint64_t lineNumber, const csvFields& record);
// The records on the next count lines, from firstLine on: as addRecord
// adds each in turn, in one call.
void addRecords(captureAnalysis& analysis, uint64_t firstLine, const csvFields* records,
                std::size_t count);
// How the reading of the capture went: its malformed lines, and why it
// stopped before the end of the file.
struct readOutcome {
  uint64_t malformed = 0;
  readFailure incomplete;
};
captureFigures finishAnalysis(captureAnalysis& analysis, const readOutcome& read = {});

// How many captures left out for column 2 a total names.
constexpr std::size_t kNamedLeftOut = 5;

// Adds a capture, known by name, to the total of several: counts summed,
// delays merged, the largest extent and jitter; no streams or timeline. When
// one capture has no sequence figures, the total has none either; the
// total's delays are those of the captures that have them.
void addCapture(captureFigures& total, const captureFigures& capture, const std::string& name = "");

// a - b, saturated to int64_t.
inline int64_t signedDifference(uint64_t a, uint64_t b) {
  if (a >= b) {
    return static_cast<int64_t>(std::min<uint64_t>(a - b, INT64_MAX));
  }
  const uint64_t below = b - a;
  return below >= uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(below);
}

// The number of a stream that raw (bits wide) stands for, given the highest
// unwrapped number so far: the one nearest to it, a number more than half the
// space behind it being a wrap (serial-number arithmetic).
inline uint64_t unwrapSequence(uint64_t highest, uint32_t raw, int bits) {
  const uint64_t space = uint64_t{1} << bits;
  const uint64_t ahead = (uint64_t{raw} - highest) & (space - 1);
  return ahead < space / 2 ? highest + ahead : highest - (space - ahead);
}
