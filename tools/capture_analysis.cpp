#include "capture_analysis.h"

#include "capture_analysis_state.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// More than this many numbers lost for each one received (beyond a thousand)
// is no stream that lost datagrams, but a first column of something else.
constexpr uint64_t kSparseFactor = 10;

int sequenceBits(sequenceMode mode) {
  return mode == sequenceMode::counter ? 32 : kStreamShift;
}

// The first number of a stream that its sender numbered from 0.
uint64_t streamBase(sequenceMode mode) {
  return uint64_t{1} << sequenceBits(mode);
}

// Charges lost numbers [first, last] to the rows in which the stream's
// highest number passed them: the first row that ended at or above each.
void chargeRows(captureAnalysis& analysis, streamState& stream, uint64_t first, uint64_t last) {
  if (analysis.settings.intervalUs == 0 || analysis.times.rows.empty()) {
    return;
  }
  for (uint64_t from = first; from <= last;) {
    while (!stream.rises.empty() && stream.rises.front().highest < from) {
      stream.rises.pop_front();
    }
    if (stream.rises.empty()) {  // passed in the open row
      analysis.times.rows.back().lost += last - from + 1;
      return;
    }
    const uint64_t to = std::min(last, stream.rises.front().highest);
    analysis.times.rows[stream.rises.front().row].lost += to - from + 1;
    from = to + 1;
  }
}

void closeGap(streamState& stream) {
  if (stream.gapLength != 0) {
    ++stream.figures.lossPeriods;
    stream.figures.longestLossPeriod = std::max(stream.figures.longestLossPeriod, stream.gapLength);
    stream.gapLength = 0;
  }
}

// A run of lost numbers, which may go on the run before it.
void noteMissing(captureAnalysis& analysis, streamState& stream, uint64_t first, uint64_t last) {
  const uint64_t length = last - first + 1;
  stream.figures.lost += length;
  if (stream.gapLength == 0 || first != stream.gapEnd) {
    closeGap(stream);
  }
  stream.gapLength += length;
  stream.gapEnd = last + 1;
  chargeRows(analysis, stream, first, last);
}

// Counts every number below `to` received or lost, and forgets it.
void settle(captureAnalysis& analysis, streamState& stream, uint64_t to) {
  if (to <= stream.settled) {
    return;
  }
  const uint64_t seenEnd = std::min(to, stream.highest + 1);  // none above was seen
  stream.seen.drain(stream.settled, seenEnd, [&](uint64_t first, uint64_t last) {
    noteMissing(analysis, stream, first, last);
  });
  if (to > seenEnd) {
    noteMissing(analysis, stream, seenEnd, to - 1);
  }
  stream.settled = to;
  while (!stream.rises.empty() && stream.rises.front().highest < to) {
    stream.rises.pop_front();  // no loss below `to` is charged any more
  }
}

// The reordering extent of a number below the next expected, arriving as
// arrival `index` (first copies counted): how many arrivals back the first one
// came that was higher.
void noteExtent(streamState& stream, uint64_t sequence, uint64_t index) {
  const auto run =
      std::upper_bound(stream.runs.begin(), stream.runs.end(), sequence,
                       [](uint64_t number, const risingRun& r) { return number < r.lastSeq; });
  if (run == stream.runs.end()) {
    return;  // cannot happen: the highest number is above it
  }
  // The number lies below the run, never inside it: every number of a run was
  // received, and a second copy is a duplicate, not reordered. The first
  // arrival above it is then the run's first.
  const uint64_t extent = index - run->firstIndex;
  // Forgotten runs may hold an earlier higher arrival, only ever before this one.
  const bool atLeast = stream.runsTrimmed && run == stream.runs.begin();
  if (extent > stream.figures.largestExtent) {
    stream.figures.largestExtent = extent;
    stream.figures.extentAtLeast = atLeast;
  }
}

void noteNewHighest(streamState& stream, uint64_t sequence, uint64_t index) {
  if (!stream.runs.empty()) {
    risingRun& last = stream.runs.back();
    if (sequence == last.lastSeq + 1 &&
        index == last.firstIndex + (last.lastSeq - last.firstSeq) + 1) {
      last.lastSeq = sequence;
      return;
    }
  }
  if (stream.runs.size() == kMaxRuns) {
    // Runs below the numbers still told apart are never looked into again;
    // past those, the older half goes.
    auto keep = std::find_if(stream.runs.begin(), stream.runs.end(),
                             [&](const risingRun& r) { return r.lastSeq >= stream.settled; });
    if (keep - stream.runs.begin() < static_cast<std::ptrdiff_t>(kMaxRuns / 2)) {
      keep = stream.runs.begin() + kMaxRuns / 2;
      stream.runsTrimmed = true;
    }
    stream.runs.erase(stream.runs.begin(), keep);
  }
  stream.runs.push_back({sequence, sequence, index});
}

// The delay and jitter: a record's, a row's at its end, a capture's at its
// end, and a capture's added to a total.

// The delay of a first copy of stream id (of any record without sequence
// numbers), received at receiveUs with loggedValue in column 2.
void addDelay(delayState& d, const analysisSettings& s, uint64_t lineNumber, uint64_t receiveUs,
              uint64_t loggedValue, uint32_t id, bool inRow) {
  const uint64_t sent = s.sendTime == sendTimeMode::nanoseconds ? loggedValue / 1000 : loggedValue;
  const int64_t transit = signedDifference(receiveUs, sent);
  if (d.firstImplausibleLine == 0 &&
      (transit > kPlausibleDelayUs || transit < -kPlausibleDelayUs)) {
    d.firstImplausibleLine = lineNumber;
  }
  streamDelays& stream = d.streams[id];
  // Jitter over each stream's consecutive first copies.
  if (stream.any) {
    const double change = static_cast<double>(transit) - static_cast<double>(stream.lastTransitUs);
    stream.jitterUs += (std::fabs(change) - stream.jitterUs) / 16;
  }
  stream.any = true;
  stream.lastTransitUs = transit;
  if (s.sequence != sequenceMode::none) {
    // Each stream's own delays are kept only once a second stream has
    // delays: until then the capture's are the first stream's.
    if (!d.severalStreams) {
      if (d.delays.empty()) {
        d.onlyStream = &stream;
      } else if (&stream != d.onlyStream) {
        d.onlyStream->delays = d.delays;
        d.severalStreams = true;
      }
    }
    if (d.severalStreams) {
      stream.delays.add(transit);
    }
  }
  d.delays.add(transit);
  if (inRow) {
    d.rowDelays.add(transit);
  }
}

void closeRowDelays(delayState& d, timelineRow& row) {
  if (!d.rowDelays.empty()) {
    row.delayMinUs = d.rowDelays.min();
    row.delayP50Us = d.rowDelays.percentile(0.50);
    row.delayP99Us = d.rowDelays.percentile(0.99);
    row.delayMaxUs = d.rowDelays.max();
    d.rowDelays.clear();
  }
}

// The capture's delays and why they are left out, if they are, and the
// delays and jitter of each stream that finishSequence gave the figures.
void finishDelays(delayState& d, const analysisSettings& settings, captureFigures& figures) {
  if (!d.severalStreams && !d.delays.empty() && d.onlyStream != nullptr) {
    d.onlyStream->delays = d.delays;
  }
  figures.delays = std::move(d.delays);
  // Each stream's, and the largest jitter for the capture.
  for (streamFigures& stream : figures.streams) {
    streamDelays& own = d.streams[stream.id];
    stream.figures.jitterUs = own.jitterUs;
    stream.delays = std::move(own.delays);
    figures.sequence.jitterUs = std::max(figures.sequence.jitterUs, own.jitterUs);
  }
  // Without sequence numbers there are no streams: every record is stream
  // 0's, and its jitter, in arrival order, is the capture's.
  if (settings.sequence == sequenceMode::none) {
    figures.sequence.jitterUs = d.streams[0].jitterUs;
  }
  if (settings.sendTime == sendTimeMode::none) {
    figures.delayLeftOut = {leftOutReason::sendTimeNone, 0, 0};
  } else if (settings.sendTime == sendTimeMode::automatic && d.firstImplausibleLine != 0) {
    figures.delayLeftOut = {leftOutReason::noSendTime, d.firstImplausibleLine, 0};
  } else if (figures.delays.empty()) {
    figures.delayLeftOut = {leftOutReason::noFirstCopy, 0, 0};
  }
}

// The jitter, the largest, goes with the sequence figures (addSequenceFigures).
void mergeDelays(captureFigures& total, const captureFigures& capture) {
  if (capture.delayLeftOut && !total.delayLeftOut) {
    total.delayLeftOut = {leftOutReason::notEveryCapture, 0, 0};
  }
  total.delays.merge(capture.delays);
}

void closeRow(captureAnalysis& analysis) {
  closeRowDelays(analysis.delay, analysis.times.rows.back());
  for (streamState& stream : analysis.sequence.streams) {
    if (stream.any && stream.highest != stream.highestAtLastRise) {
      stream.rises.push_back({analysis.times.rows.size() - 1, stream.highest});
      stream.highestAtLastRise = stream.highest;
    }
  }
}

timelineRow newRow(uint64_t startUs, uint64_t lengthUs) {
  timelineRow row;
  row.startUs = startUs;
  row.lengthUs = lengthUs;
  return row;
}

// Opens the timeline row that time falls in, closing the ones before; a
// receive time that stepped back stays in the open row.
void enterRow(captureAnalysis& analysis, uint64_t time) {
  const uint64_t row = time > analysis.times.firstUs
                           ? (time - analysis.times.firstUs) / analysis.settings.intervalUs
                           : 0;
  if (analysis.times.rows.empty()) {
    analysis.times.rows.push_back(newRow(analysis.times.firstUs, analysis.settings.intervalUs));
  }
  if (row >= kMaxTimelineRows) {
    analysis.settings.intervalUs = 0;  // no timeline from here on
    analysis.times.rows = {};
    analysis.delay.rowDelays = {};
    for (streamState& stream : analysis.sequence.streams) {
      stream.rises = {};
    }
    analysis.times.timelineLeftOut = {leftOutReason::tooManyRows, kMaxTimelineRows, 0};
    return;
  }
  while (analysis.times.rows.size() <= row) {
    closeRow(analysis);
    analysis.times.rows.push_back(
        newRow(analysis.times.firstUs + analysis.times.rows.size() * analysis.settings.intervalUs,
               analysis.settings.intervalUs));
  }
}

// The receive times and the timeline: a record's, a capture's at its end,
// and a capture's added to a total (the timeline stays the capture's).

void addTimes(timesState& t, uint64_t time) {
  if (t.records == 0) {
    t.firstUs = t.latestUs = time;
  } else if (time < t.lastUs) {
    ++t.timeSteppedBack;
  }
  t.lastUs = time;
  t.latestUs = std::max(t.latestUs, time);
  ++t.records;
}

// The times' figures, and the last row closed: partial when the latest
// receive time falls short of its end. The rows go to the figures once the
// streams' losses are charged to them.
void finishTimes(captureAnalysis& analysis, captureFigures& figures) {
  const timesState& t = analysis.times;
  figures.records = t.records;
  figures.firstUs = t.firstUs;
  figures.lastUs = t.lastUs;
  figures.timeSteppedBack = t.timeSteppedBack;
  figures.timelineLeftOutWhy = t.timelineLeftOut;
  if (analysis.settings.intervalUs != 0 && !t.rows.empty()) {
    closeRow(analysis);
    timelineRow& last = analysis.times.rows.back();
    const uint64_t length = t.latestUs - last.startUs;
    if (length < analysis.settings.intervalUs) {
      last.partial = true;
      last.lengthUs = length;
    }
  }
}

void mergeTimes(captureFigures& total, const captureFigures& capture) {
  if (capture.records != 0) {
    total.firstUs = total.records == 0 ? capture.firstUs : std::min(total.firstUs, capture.firstUs);
    total.lastUs = total.records == 0 ? capture.lastUs : std::max(total.lastUs, capture.lastUs);
  }
  total.records += capture.records;
  total.timeSteppedBack += capture.timeSteppedBack;
}

// The sender's count for a stream: its own, or the one for every stream that
// arrived.
std::optional<sentCount> sentFor(const analysisSettings& settings, uint32_t id, bool arrived) {
  if (const auto named = settings.sentByStream.find(id); named != settings.sentByStream.end()) {
    return named->second;
  }
  return arrived ? settings.sentByEachStream : std::nullopt;
}

// A first copy, counted received, and inside the sender's count or not.
uint64_t noteReceived(streamState& stream, uint64_t sequence) {
  if (stream.counted && sequence >= stream.sentStart && sequence < stream.sentEnd) {
    ++stream.insideSent;
  }
  return stream.figures.received++;
}

// The sequence part of a record: received, a duplicate, or too late to tell.
// Returns the stream of a first copy, whose delay counts; kNoStream otherwise.
constexpr uint32_t kNoStream = kStreams;
uint32_t addSequence(captureAnalysis& analysis, uint32_t raw, timelineRow* row) {
  const sequenceMode mode = analysis.settings.sequence;
  const int bits = sequenceBits(mode);
  const bool counter = mode == sequenceMode::counter;
  const uint32_t id = counter ? 0 : streamOf(raw);
  streamState& stream = analysis.sequence.streams[id];
  const uint32_t number = counter ? raw : raw & static_cast<uint32_t>(kSequencesPerStream - 1);
  if (!stream.any) {
    const uint64_t first = streamBase(mode) + number;
    stream.any = true;
    stream.lowest = stream.highest = stream.settled = first;
    stream.firstRow = analysis.times.rows.empty() ? 0 : analysis.times.rows.size() - 1;
    if (const std::optional<sentCount> sent = sentFor(analysis.settings, id, true)) {
      // The sender's first number at or before this one, in its space.
      const uint64_t space = uint64_t{1} << bits;
      stream.counted = true;
      stream.sentStart = first - ((number - sent->first) & (space - 1));
      stream.sentEnd = stream.sentStart + sent->count;
    }
    stream.seen.testAndSet(first);
    noteNewHighest(stream, first, noteReceived(stream, first));
    return id;
  }
  const uint64_t sequence = unwrapSequence(stream.highest, number, bits);
  if (sequence > stream.highest) {
    if (sequence - stream.settled >= kSeenWindow) {
      // Forgets a chunk more than the window must, so that this happens once
      // in kSettleChunk numbers; what stays is told apart up to kToldApart
      // behind the new highest, that number included.
      settle(analysis, stream, sequence - kToldApart);
    }
    stream.seen.testAndSet(sequence);
    stream.highest = sequence;
    noteNewHighest(stream, sequence, noteReceived(stream, sequence));
    return id;
  }
  // Below the highest: told apart while its bit is still kept.
  const bool belowFirst = stream.settled == stream.lowest && sequence < stream.lowest &&
                          sequence + kSeenWindow > stream.highest;
  if (sequence < stream.settled && !belowFirst) {
    ++stream.figures.tooLate;
    return kNoStream;
  }
  if (stream.seen.testAndSet(sequence)) {
    ++stream.figures.duplicates;
    return kNoStream;
  }
  if (belowFirst) {
    stream.lowest = stream.settled = sequence;
  }
  ++stream.figures.reordered;
  if (row != nullptr) {
    ++row->reordered;
  }
  noteExtent(stream, sequence, noteReceived(stream, sequence));
  return id;
}

void addSequenceFigures(sequenceFigures& total, const sequenceFigures& part) {
  total.sent += part.sent;
  total.received += part.received;
  total.lost += part.lost;
  total.lossPeriods += part.lossPeriods;
  total.longestLossPeriod = std::max(total.longestLossPeriod, part.longestLossPeriod);
  total.reordered += part.reordered;
  if (part.largestExtent > total.largestExtent) {
    total.largestExtent = part.largestExtent;
    total.extentAtLeast = part.extentAtLeast;
  }
  total.duplicates += part.duplicates;
  total.tooLate += part.tooLate;
  total.jitterUs = std::max(total.jitterUs, part.jitterUs);
  total.beyondSent = total.beyondSent || part.beyondSent;
  total.sentSetAside = total.sentSetAside || part.sentSetAside;
  // sentFromSender: every part's, which the caller knows.
}

// A run of lost numbers outside what arrived (before the first or after the
// last, by the sender's count), charged to one row.
void noteOutsideLoss(captureAnalysis& analysis, sequenceFigures& figures, uint64_t length,
                     std::size_t row) {
  if (length == 0) {
    return;
  }
  figures.lost += length;
  ++figures.lossPeriods;
  figures.longestLossPeriod = std::max(figures.longestLossPeriod, length);
  if (analysis.settings.intervalUs != 0 && row < analysis.times.rows.size()) {
    analysis.times.rows[row].lost += length;
  }
}

// The figures of a stream at its end: everything settled, and the span from
// the lowest to the highest number, or what the sender says it sent.
sequenceFigures finishStream(captureAnalysis& analysis, streamState& stream,
                             std::optional<sentCount> sent) {
  const std::size_t lastRow = analysis.times.rows.empty() ? 0 : analysis.times.rows.size() - 1;
  if (!stream.any) {
    sequenceFigures figures;
    figures.sent = sent->count;
    figures.sentFromSender = true;
    figures.sentGiven = *sent;
    noteOutsideLoss(analysis, figures, sent->count, lastRow);
    return figures;
  }
  settle(analysis, stream, stream.highest + 1);
  closeGap(stream);
  sequenceFigures figures = stream.figures;
  figures.sent = stream.highest - stream.lowest + 1;
  const int bits = sequenceBits(analysis.settings.sequence);
  figures.lowestArrival = static_cast<uint32_t>(stream.lowest & ((uint64_t{1} << bits) - 1));
  if (!sent) {
    return figures;
  }
  figures.sentGiven = *sent;
  figures.outsideSent = figures.received - stream.insideSent;
  if (figures.outsideSent * 2 > figures.received) {
    // Most arrivals outside the count: a sender that numbers from elsewhere,
    // whose count would widen sent to the whole space between. The span
    // stands, and the report says how to give the first number.
    figures.sentSetAside = true;
    return figures;
  }
  const uint64_t start = stream.sentStart;
  const uint64_t end = stream.sentEnd;
  if (stream.lowest > start) {
    noteOutsideLoss(analysis, figures, stream.lowest - start, stream.firstRow);
  }
  if (end > stream.highest + 1) {
    noteOutsideLoss(analysis, figures, end - (stream.highest + 1), lastRow);
  }
  figures.sent = std::max(stream.highest + 1, end) - std::min(stream.lowest, start);
  figures.sentFromSender = true;
  figures.beyondSent = stream.lowest < start || stream.highest >= end;
  return figures;
}

// The sequence figures of each stream and of the capture, and why they are
// left out, if they are; each stream's delays and jitter are finishDelays'.
void finishSequence(captureAnalysis& analysis, captureFigures& figures) {
  const analysisSettings& settings = analysis.settings;
  if (settings.sequence == sequenceMode::none) {
    figures.sequenceLeftOut = {leftOutReason::sequenceNone, 0, 0};
  } else {
    bool allFromSender = true;
    for (uint32_t id = 0; id < kStreams; ++id) {
      streamState& stream = analysis.sequence.streams[id];
      const std::optional<sentCount> sent = sentFor(settings, id, stream.any);
      if (!stream.any && !sent) {
        continue;
      }
      const sequenceFigures s = finishStream(analysis, stream, sent);
      figures.streams.push_back({id, s, {}});
      addSequenceFigures(figures.sequence, s);
      allFromSender = allFromSender && s.sentFromSender;
    }
    figures.sequence.sentFromSender = !figures.streams.empty() && allFromSender;
    if (settings.sequence == sequenceMode::automatic && analysis.times.records >= 3 &&
        !analysis.sequence.wordChanged) {
      figures.sequenceLeftOut = {leftOutReason::columnConstant, analysis.sequence.firstWord, 0};
    } else if (settings.sequence == sequenceMode::automatic &&
               figures.sequence.lost > kSparseFactor * figures.sequence.received + 1000) {
      figures.sequenceLeftOut = {leftOutReason::tooSparse, figures.sequence.lost,
                                 figures.sequence.received};
    }
    // Streams 15 and 0 near the ends of their numbers: a 32-bit counter that wrapped.
    constexpr uint64_t kNearWrap = uint64_t{1} << 24;
    const std::vector<streamFigures>& streams = figures.streams;
    if (settings.sequence != sequenceMode::counter && streams.size() == 2 && streams[0].id == 0 &&
        streams[1].id == kStreams - 1 && analysis.sequence.streams[0].any &&
        analysis.sequence.streams[kStreams - 1].any) {
      const streamState& low = analysis.sequence.streams[0];
      const streamState& high = analysis.sequence.streams[kStreams - 1];
      const uint64_t base = streamBase(settings.sequence);
      figures.counterAcrossWrap =
          low.lowest < base + kNearWrap && high.highest >= base + kSequencesPerStream - kNearWrap;
    }
  }
}

void mergeSequence(captureFigures& total, const captureFigures& capture) {
  if (capture.sequenceLeftOut && !total.sequenceLeftOut) {
    total.sequenceLeftOut = {leftOutReason::notEveryCapture, 0, 0};
  }
  total.sequence.sentFromSender =
      (total.parts == 0 || total.sequence.sentFromSender) && capture.sequence.sentFromSender;
  addSequenceFigures(total.sequence, capture.sequence);
}

}  // namespace

bool seenWindow::testAndSet(uint64_t number) {
  if (words_.empty()) {
    words_.assign(kWords, 0);
    summary_.assign(kWords / 64, 0);
  }
  const uint64_t position = number % kSeenWindow;
  uint64_t& word = words_[position / 64];
  const uint64_t mask = uint64_t{1} << (position % 64);
  if ((word & mask) != 0) {
    return true;
  }
  if (word == 0) {
    const uint64_t w = position / 64;
    if (summary_[w / 64] == 0) {
      top_[w / 64 / 64] |= uint64_t{1} << (w / 64 % 64);
    }
    summary_[w / 64] |= uint64_t{1} << (w % 64);
  }
  word |= mask;
  return false;
}

uint64_t seenWindow::nextNonzeroWord(uint64_t w) const {
  if (w >= kWords) {
    return kWords;
  }
  uint64_t s = w / 64;
  uint64_t bits = summary_[s] & (~uint64_t{0} << (w % 64));
  if (bits == 0) {
    uint64_t t = ++s / 64;
    if (t >= top_.size()) {
      return kWords;
    }
    uint64_t topBits = top_[t] & (~uint64_t{0} << (s % 64));
    while (topBits == 0) {
      if (++t >= top_.size()) {
        return kWords;
      }
      topBits = top_[t];
    }
    s = t * 64 + static_cast<uint64_t>(std::countr_zero(topBits));
    bits = summary_[s];
  }
  return s * 64 + static_cast<uint64_t>(std::countr_zero(bits));
}

void seenWindow::clearBits(uint64_t w, uint64_t mask) {
  uint64_t& word = words_[w];
  if ((word & mask) == 0) {
    return;
  }
  word &= ~mask;
  if (word == 0) {
    uint64_t& summary = summary_[w / 64];
    summary &= ~(uint64_t{1} << (w % 64));
    if (summary == 0) {
      top_[w / 64 / 64] &= ~(uint64_t{1} << (w / 64 % 64));
    }
  }
}

int64_t signedDifference(uint64_t a, uint64_t b) {
  if (a >= b) {
    return static_cast<int64_t>(std::min<uint64_t>(a - b, INT64_MAX));
  }
  const uint64_t below = b - a;
  return below >= uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(below);
}

uint64_t unwrapSequence(uint64_t highest, uint32_t raw, int bits) {
  const uint64_t space = uint64_t{1} << bits;
  const uint64_t ahead = (uint64_t{raw} - highest) & (space - 1);
  return ahead < space / 2 ? highest + ahead : highest - (space - ahead);
}

void analysisDeleter::operator()(captureAnalysis* analysis) const {
  delete analysis;
}

analysisHandle startAnalysis(const analysisSettings& settings) {
  analysisHandle analysis(new captureAnalysis);
  analysis->settings = settings;
  return analysis;
}

void addRecord(captureAnalysis& analysis, uint64_t lineNumber, const csvFields& record) {
  const uint64_t time = record.receiveTimeUs;
  if (analysis.times.records == 0) {
    analysis.sequence.firstWord = record.loggedWord;
  }
  analysis.sequence.wordChanged =
      analysis.sequence.wordChanged || record.loggedWord != analysis.sequence.firstWord;
  addTimes(analysis.times, time);
  // Most records fall in the open row (and one whose time stepped back
  // stays there): only past its end is another row worked out.
  if (analysis.settings.intervalUs != 0 &&
      (analysis.times.rows.empty() ||
       time >= analysis.times.rows.back().startUs + analysis.settings.intervalUs)) {
    enterRow(analysis, time);
  }
  timelineRow* const row =
      analysis.settings.intervalUs != 0 ? &analysis.times.rows.back() : nullptr;
  if (row != nullptr) {
    ++row->records;
  }

  const analysisSettings& s = analysis.settings;
  // Without sequence numbers, stream 0 carries the jitter over all records.
  const uint32_t stream =
      s.sequence != sequenceMode::none ? addSequence(analysis, record.loggedWord, row) : 0;
  if (stream == kNoStream || s.sendTime == sendTimeMode::none) {
    return;  // a duplicate or too late to tell (no delay of its own), or no send times
  }
  addDelay(analysis.delay, s, lineNumber, time, record.loggedValue, stream, row != nullptr);
}

captureFigures finishAnalysis(captureAnalysis& analysis, const readOutcome& read) {
  const analysisSettings& settings = analysis.settings;
  captureFigures figures;
  figures.malformed = read.malformed;
  figures.incomplete = read.incomplete;
  finishTimes(analysis, figures);
  finishSequence(analysis, figures);
  finishDelays(analysis.delay, settings, figures);
  if (analysis.settings.intervalUs != 0 && !analysis.times.rows.empty()) {
    figures.intervalUs = analysis.settings.intervalUs;
    figures.timeline = std::move(analysis.times.rows);
  }
  return figures;
}

void addCapture(captureFigures& total, const captureFigures& capture) {
  mergeTimes(total, capture);
  total.malformed += capture.malformed;
  if (!capture.incomplete.empty() && total.incomplete.empty()) {
    total.incomplete = "a capture could not be read to its end";
  }
  mergeSequence(total, capture);
  mergeDelays(total, capture);
  ++total.parts;
}
