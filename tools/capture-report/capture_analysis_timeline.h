// The timeline of a capture: a row for each interval of receive time, with
// its records, the lost numbers that the streams passed in it, its reordered
// arrivals and its delays. A part of the analysis (capture_analysis_state.h):
// its state, add and finish. It is told what it needs of the sequence numbers
// (each stream's highest as a row closes, the numbers found lost) and keeps,
// for each stream, where its highest number stood at the end of each row, so
// that a lost number is charged to the row that passed it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "capture_analysis.h"

// A stream's highest number at the end of a row, where it rose in that row.
struct rowHighest {
  std::size_t row;
  uint64_t highest;
};

// What the timeline keeps of one stream.
struct timelineStream {
  bool risen = false;        // a rise was noted
  std::size_t firstRow = 0;  // the row of the first, in which the stream's first number arrived
  uint64_t highestAtLastRise = 0;
  std::deque<rowHighest> rises;  // from the oldest row that may still be charged a loss
};

struct timelineState {
  uint64_t intervalUs = 0;        // 0: no timeline, as none was asked for or it is left out
  uint64_t firstUs = 0;           // the start of the first row: the first record's receive time
  uint64_t openEndUs = 0;         // a record received from here on is past the open row
  uint64_t latestUs = 0;          // the latest receive time
  std::vector<timelineRow> rows;  // the last one still open
  delayHistogram rowDelays;       // the open row's
  std::array<timelineStream, kStreams> streams;
  leftOut timelineLeftOut;  // why there is no timeline, when it was left out
};

void startTimeline(timelineState& t, uint64_t intervalUs);

// Whether a record received at time lies past the open row (or is the first):
// then the streams' rises are noted, and enterRow opens its row.
inline bool pastOpenRow(const timelineState& t, uint64_t time) {
  return t.intervalUs != 0 && time >= t.openEndUs;
}

// Notes, as the open row closes, each stream's highest number where it rose
// in the row (highest 0: a stream not seen), forgetting the rises that no
// loss can be charged to any more (below settled).
void noteRises(timelineState& t, const std::array<uint64_t, kStreams>& highest,
               const std::array<uint64_t, kStreams>& settled);

// Opens the row that time falls in, closing the ones before; leaves the
// timeline out when it would have too many rows.
void enterRow(timelineState& t, uint64_t time);

// A record received at time, in the open row; false when there is no timeline.
inline bool addRowRecord(timelineState& t, uint64_t time) {
  if (t.intervalUs == 0) {
    return false;
  }
  ++t.rows.back().records;
  t.latestUs = std::max(t.latestUs, time);
  return true;
}

// A reordered arrival, and a first copy's delay, in the open row.
inline void addRowReordered(timelineState& t) {
  ++t.rows.back().reordered;
}
inline void addRowDelay(timelineState& t, int64_t delayUs) {
  t.rowDelays.add(delayUs);
}

// Lost numbers of a stream, first and count - 1 more, charged to the rows in
// which its highest number passed them: the first row that ended at or above
// each, or the open row.
void chargePassedLoss(timelineState& t, uint32_t stream, uint64_t first, uint64_t count);
// Lost numbers that no arrival passed, by the sender's count: charged to the
// row of the stream's first arrival (beforeFirst), or to the last row.
void chargeUnpassedLoss(timelineState& t, uint32_t stream, bool beforeFirst, uint64_t count);

// Fills the figures' timeline, intervalUs and timelineLeftOut: the last row
// closed, and partial when the latest receive time falls short of its end.
void finishTimeline(timelineState& t, captureFigures& figures);
