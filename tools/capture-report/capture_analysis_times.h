// The receive times of a capture: how many records, the first and the last
// receive time, and how often the receiver's clock stepped back. A part of the
// analysis (capture_analysis_state.h): its state, add, finish and merge.
#pragma once

#include <cstdint>

#include "capture_analysis.h"

struct timesState {
  uint64_t records = 0;
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
  uint64_t timeSteppedBack = 0;  // records received before the record above them
};

// A record received at time (microseconds since the epoch).
inline void addTimes(timesState& times, uint64_t time) {
  if (times.records == 0) {
    times.firstUs = time;
  } else if (time < times.lastUs) {
    ++times.timeSteppedBack;
  }
  times.lastUs = time;
  ++times.records;
}

// Fills the figures' records, firstUs, lastUs and timeSteppedBack.
void finishTimes(const timesState& times, captureFigures& figures);

// Adds a capture's to a total's: the earliest first, the latest last, and
// the capture's span among the total's.
void mergeTimes(captureFigures& total, const captureFigures& capture);
