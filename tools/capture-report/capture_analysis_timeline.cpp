/*
 * Splits receive time into rows of equal length and charges lost numbers to them. When a record
 * passes the open row's end, noteRises must run before enterRow, because it files the streams'
 * highest numbers under the row that is still last. chargePassedLoss later walks those rises to
 * find a number's row. An intervalUs of 0 means no timeline: the other functions check for it, but
 * enterRow divides by it and must not be called then.
 */
#include "capture_analysis_timeline.h"

#include <algorithm>

namespace {

timelineRow newRow(uint64_t startUs, uint64_t lengthUs) {
  timelineRow row;
  row.startUs = startUs;
  row.lengthUs = lengthUs;
  return row;
}

// The open row's delays, into the row.
void closeRowDelays(timelineState& t) {
  if (!t.rowDelays.empty()) {
    timelineRow& row = t.rows.back();
    row.delayMinUs = t.rowDelays.min();
    row.delayP50Us = t.rowDelays.percentile(0.50);
    row.delayP99Us = t.rowDelays.percentile(0.99);
    row.delayMaxUs = t.rowDelays.max();
    t.rowDelays.clear();
  }
}

}  // namespace

void startTimeline(timelineState& t, uint64_t intervalUs) {
  t.intervalUs = intervalUs;
}

void noteRises(timelineState& t, const std::array<uint64_t, kStreams>& highest,
               const std::array<uint64_t, kStreams>& settled) {
  if (t.intervalUs == 0 || t.rows.empty()) {
    return;
  }
  const std::size_t row = t.rows.size() - 1;
  for (uint32_t id = 0; id < kStreams; ++id) {
    timelineStream& stream = t.streams[id];
    if (highest[id] == 0 || highest[id] == stream.highestAtLastRise) {
      continue;
    }
    if (!stream.risen) {
      stream.risen = true;
      stream.firstRow = row;
    }
    while (!stream.rises.empty() && stream.rises.front().highest < settled[id]) {
      stream.rises.pop_front();  // no loss below settled is charged any more
    }
    stream.rises.push_back({row, highest[id]});
    stream.highestAtLastRise = highest[id];
  }
}

void enterRow(timelineState& t, uint64_t time) {
  if (t.rows.empty()) {
    t.firstUs = time;
    t.rows.push_back(newRow(t.firstUs, t.intervalUs));
  }
  // With firstUs 1000 and an interval of 100, time 1250 gives row 2, which starts at 1200. A time
  // before firstUs counts as row 0, as the unsigned subtraction would wrap.
  const uint64_t row = time > t.firstUs ? (time - t.firstUs) / t.intervalUs : 0;
  if (row >= kMaxTimelineRows) {
    t.intervalUs = 0;  // no timeline from here on
    t.rows = {};
    t.rowDelays = {};
    for (timelineStream& stream : t.streams) {
      stream.rises = {};
    }
    t.timelineLeftOut = {leftOutReason::tooManyRows, kMaxTimelineRows, 0};
    return;
  }
  // Closed before rows are added, since the delays go into whichever row is last; rows skipped by
  // a gap stay empty.
  if (t.rows.size() <= row) {
    closeRowDelays(t);
  }
  while (t.rows.size() <= row) {
    t.rows.push_back(newRow(t.firstUs + t.rows.size() * t.intervalUs, t.intervalUs));
  }
  t.openEndUs = t.firstUs + t.rows.size() * t.intervalUs;
}

void chargePassedLoss(timelineState& t, uint32_t stream, uint64_t first, uint64_t count) {
  if (t.intervalUs == 0 || t.rows.empty()) {
    return;
  }
  std::deque<rowHighest>& rises = t.streams[stream].rises;
  const uint64_t last = first + count - 1;
  // With rises to 10 in row 0 and to 20 in row 2, a loss of 9 to 12 adds two to row 0 and two to
  // row 2.
  for (uint64_t from = first; from <= last;) {
    // Popped for good, so a stream's losses must come in rising order to find their rows.
    while (!rises.empty() && rises.front().highest < from) {
      rises.pop_front();
    }
    if (rises.empty()) {  // passed in the open row
      t.rows.back().lost += last - from + 1;
      return;
    }
    const uint64_t to = std::min(last, rises.front().highest);
    t.rows[rises.front().row].lost += to - from + 1;
    from = to + 1;
  }
}

void chargeUnpassedLoss(timelineState& t, uint32_t stream, bool beforeFirst, uint64_t count) {
  if (t.intervalUs == 0 || t.rows.empty()) {
    return;
  }
  t.rows[beforeFirst ? t.streams[stream].firstRow : t.rows.size() - 1].lost += count;
}

void finishTimeline(timelineState& t, captureFigures& figures) {
  figures.timelineLeftOut = t.timelineLeftOut;
  if (t.intervalUs == 0 || t.rows.empty()) {
    return;
  }
  closeRowDelays(t);
  timelineRow& last = t.rows.back();
  // A latest time exactly at the row's start gives length 0, which is still partial.
  const uint64_t length = t.latestUs - last.startUs;
  if (length < t.intervalUs) {
    last.partial = true;
    last.lengthUs = length;
  }
  figures.intervalUs = t.intervalUs;
  figures.timeline = std::move(t.rows);
}
