#include "capture_analysis.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// How many runs of the reordering extent's history a stream keeps: past it
// the older half is forgotten, and an extent that reaches back further is
// reported as a lower bound.
constexpr std::size_t kMaxRuns = std::size_t{1} << 18;
// More than this many numbers lost for each one received (beyond a thousand)
// is no stream that lost datagrams, but a first column of something else.
constexpr uint64_t kSparseFactor = 10;

// The reordering extent of a number below the next expected, arriving as
// arrival `index` (first copies counted): how many arrivals back the first one
// came that was higher.
void noteExtent(streamState& stream, uint32_t sequence, uint64_t index) {
  const auto run =
      std::upper_bound(stream.runs.begin(), stream.runs.end(), sequence,
                       [](uint32_t number, const maxRun& r) { return number < r.lastSeq; });
  if (run == stream.runs.end()) {
    return;  // cannot happen: the highest number is above it
  }
  const uint64_t higher =
      sequence < run->firstSeq ? run->firstIndex : run->firstIndex + (sequence + 1 - run->firstSeq);
  const uint64_t extent = index - higher;
  // Forgotten runs may hold an earlier higher arrival, only ever before this one.
  const bool atLeast = stream.runsTrimmed && run == stream.runs.begin();
  if (extent > stream.figures.largestExtent) {
    stream.figures.largestExtent = extent;
    stream.figures.extentAtLeast = atLeast;
  }
}

void noteNewHighest(streamState& stream, uint32_t sequence, uint64_t index) {
  if (!stream.runs.empty()) {
    maxRun& last = stream.runs.back();
    if (sequence == last.lastSeq + 1 &&
        index == last.firstIndex + (last.lastSeq - last.firstSeq) + 1) {
      last.lastSeq = sequence;
      return;
    }
  }
  if (stream.runs.size() == kMaxRuns) {
    stream.runs.erase(stream.runs.begin(), stream.runs.begin() + kMaxRuns / 2);
    stream.runsTrimmed = true;
  }
  stream.runs.push_back({sequence, sequence, index});
}

void closeRow(captureAnalysis& analysis) {
  timelineRow& row = analysis.rows.back();
  if (!analysis.rowDelays.empty()) {
    row.delayP50Us = percentile(analysis.rowDelays, 0.50);
    row.delayP99Us = percentile(analysis.rowDelays, 0.99);
    analysis.rowDelays.clear();
  }
  for (streamState& stream : analysis.streams) {
    if (stream.any) {
      stream.highestAtRowEnd.push_back(stream.highest);
    }
  }
}

// Opens the timeline row that time falls in, closing the ones before; a
// receive time that stepped back stays in the open row.
void enterRow(captureAnalysis& analysis, uint64_t time) {
  const uint64_t row =
      time > analysis.firstUs ? (time - analysis.firstUs) / analysis.intervalUs : 0;
  if (analysis.rows.empty()) {
    analysis.rows.push_back({analysis.firstUs, 0, 0, 0, {}, {}});
  }
  if (row >= kMaxTimelineRows) {
    analysis.intervalUs = 0;
    analysis.rows.clear();
    analysis.rowDelays.clear();
    analysis.timelineLeftOut =
        "the receive times span more than " + std::to_string(kMaxTimelineRows) + " intervals";
    return;
  }
  while (analysis.rows.size() <= row) {
    closeRow(analysis);
    analysis.rows.push_back(
        {analysis.firstUs + analysis.rows.size() * analysis.intervalUs, 0, 0, 0, {}, {}});
  }
}

// The lost numbers of a stream, as runs, with each run charged to the rows in
// which the stream's highest number passed it.
void countLoss(const captureAnalysis& analysis, const streamState& stream, sequenceFigures& figures,
               std::vector<timelineRow>& rows) {
  std::size_t k = 0;
  analysis.seen.forEachGap(stream.lowest, stream.highest, [&](uint32_t first, uint32_t last) {
    const uint64_t length = uint64_t{last} - first + 1;
    figures.lost += length;
    ++figures.lossPeriods;
    figures.longestLossPeriod = std::max(figures.longestLossPeriod, length);
    for (uint64_t from = first; !rows.empty() && from <= last;) {
      while (stream.highestAtRowEnd[k] < from) {
        ++k;
      }
      const uint64_t to = std::min<uint64_t>(last, stream.highestAtRowEnd[k]);
      rows[stream.firstRow + k].lost += to - from + 1;
      from = to + 1;
    }
  });
}

void addSequence(sequenceFigures& total, const sequenceFigures& part) {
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
  total.jitterUs = std::max(total.jitterUs, part.jitterUs);
}

}  // namespace

bool seenSet::testAndSet(uint32_t number) {
  const uint32_t blockIndex = number >> kBlockShift;
  if (blockIndex != lastBlock_) {
    std::vector<uint64_t>& block = blocks_[blockIndex];
    if (block.empty()) {
      block.resize(kBlockWords, 0);
    }
    lastBlock_ = blockIndex;
    lastWords_ = block.data();  // the map's nodes, and so their vectors, never move
  }
  const uint32_t bit = number & ((1u << kBlockShift) - 1);
  uint64_t& word = lastWords_[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  const bool seen = (word & mask) != 0;
  word |= mask;
  return seen;
}

void addRecord(captureAnalysis& analysis, uint64_t lineNumber, const csvFields& record) {
  const uint64_t time = record.receiveTimeUs;
  if (analysis.records == 0) {
    analysis.firstUs = time;
  } else if (time < analysis.lastUs) {
    ++analysis.timeSteppedBack;
  }
  analysis.lastUs = time;
  ++analysis.records;
  if (analysis.intervalUs != 0) {
    enterRow(analysis, time);
  }
  timelineRow* const row = analysis.intervalUs != 0 ? &analysis.rows.back() : nullptr;
  if (row != nullptr) {
    ++row->records;
  }

  const uint32_t sequence = record.loggedWord;
  const auto transit = static_cast<int64_t>(time - record.loggedValue);
  if (analysis.firstImplausibleLine == 0 &&
      (transit > kPlausibleDelayUs || transit < -kPlausibleDelayUs)) {
    analysis.firstImplausibleLine = lineNumber;
  }
  streamState& stream = analysis.streams[streamOf(sequence)];
  if (analysis.seen.testAndSet(sequence)) {
    ++stream.figures.duplicates;
    return;
  }
  const uint64_t index = stream.figures.received++;
  if (!stream.any) {
    stream.any = true;
    stream.lowest = sequence;
    stream.highest = sequence;
    stream.firstRow = analysis.rows.empty() ? 0 : analysis.rows.size() - 1;
    noteNewHighest(stream, sequence, index);
  } else {
    if (sequence > stream.highest) {
      stream.highest = sequence;
      noteNewHighest(stream, sequence, index);
    } else {
      ++stream.figures.reordered;
      if (row != nullptr) {
        ++row->reordered;
      }
      noteExtent(stream, sequence, index);
      stream.lowest = std::min(stream.lowest, sequence);
    }
    const int64_t change = transit - stream.lastTransitUs;
    double& jitter = stream.figures.jitterUs;
    jitter += (static_cast<double>(std::llabs(change)) - jitter) / 16;
  }
  stream.lastTransitUs = transit;
  ++analysis.delays[transit];
  if (row != nullptr) {
    ++analysis.rowDelays[transit];
  }
}

captureFigures finishAnalysis(captureAnalysis& analysis) {
  captureFigures figures;
  figures.records = analysis.records;
  figures.firstUs = analysis.firstUs;
  figures.lastUs = analysis.lastUs;
  figures.timeSteppedBack = analysis.timeSteppedBack;
  figures.timelineLeftOut = analysis.timelineLeftOut;
  if (analysis.intervalUs != 0 && !analysis.rows.empty()) {
    closeRow(analysis);
    figures.intervalUs = analysis.intervalUs;
    figures.timeline = std::move(analysis.rows);
  }
  for (uint32_t id = 0; id < kStreams; ++id) {
    const streamState& stream = analysis.streams[id];
    if (!stream.any) {
      continue;
    }
    sequenceFigures s = stream.figures;
    s.sent = uint64_t{stream.highest} - stream.lowest + 1;
    countLoss(analysis, stream, s, figures.timeline);
    figures.streams.push_back({id, s});
    addSequence(figures.total, s);
  }
  figures.delays = std::move(analysis.delays);
  if (analysis.firstImplausibleLine != 0) {
    figures.notLoadgen = "send time more than an hour from the receive time at line " +
                         std::to_string(analysis.firstImplausibleLine);
  } else if (figures.total.lost > kSparseFactor * figures.total.received + 1000) {
    figures.notLoadgen = "sequence numbers too sparse: " + std::to_string(figures.total.lost) +
                         " missing among " + std::to_string(figures.total.received);
  }
  return figures;
}

void addCapture(captureFigures& total, const captureFigures& capture) {
  if (capture.records != 0) {
    total.firstUs = total.records == 0 ? capture.firstUs : std::min(total.firstUs, capture.firstUs);
    total.lastUs = total.records == 0 ? capture.lastUs : std::max(total.lastUs, capture.lastUs);
  }
  total.records += capture.records;
  total.malformed += capture.malformed;
  total.timeSteppedBack += capture.timeSteppedBack;
  if (!capture.notLoadgen.empty() && total.notLoadgen.empty()) {
    total.notLoadgen = "not every capture is one";
  }
  addSequence(total.total, capture.total);
  for (const auto& [delay, count] : capture.delays) {
    total.delays[delay] += count;
  }
}

int64_t percentile(const delayCounts& counts, double p) {
  uint64_t total = 0;
  for (const auto& entry : counts) {
    total += entry.second;
  }
  const auto rank =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(total))));
  uint64_t seen = 0;
  for (const auto& [value, count] : counts) {
    seen += count;
    if (seen >= rank) {
      return value;
    }
  }
  return counts.empty() ? 0 : counts.rbegin()->first;
}

delaySummary summarizeDelays(const delayCounts& counts) {
  return {counts.begin()->first,    percentile(counts, 0.50),  percentile(counts, 0.90),
          percentile(counts, 0.99), percentile(counts, 0.999), counts.rbegin()->first};
}

double fractionOf(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

double meanRate(const captureFigures& capture) {
  const double seconds = static_cast<double>(capture.lastUs - capture.firstUs) / 1e6;
  return seconds > 0 ? static_cast<double>(capture.records - 1) / seconds : 0.0;
}

double rowOffsetSeconds(const captureFigures& capture, const timelineRow& row) {
  return static_cast<double>(row.startUs - capture.firstUs) / 1e6;
}

double rowRate(const captureFigures& capture, const timelineRow& row) {
  return static_cast<double>(row.records) * 1e6 / static_cast<double>(capture.intervalUs);
}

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
