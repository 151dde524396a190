// The state of a capture's analysis while its records stream past: its four
// parts, each with its state and its functions in a file of its own. Each
// part's add, finish and merge touch only its own state; the parts meet only
// in addRecord and finishAnalysis (capture_analysis.cpp).
#pragma once

#include "capture_analysis.h"
#include "capture_analysis_delays.h"
#include "capture_analysis_sequence.h"
#include "capture_analysis_timeline.h"
#include "capture_analysis_times.h"
#include "capture_steps.h"

// Where the sequence part's lost numbers meet the timeline: each charged to
// its row.
inline lossSink toTimeline(timelineState& timeline) {
  return {[](void* to, uint32_t stream, lossPlace place, uint64_t first, uint64_t count) {
            timelineState& t = *static_cast<timelineState*>(to);
            if (place == lossPlace::passed) {
              chargePassedLoss(t, stream, first, count);
            } else {
              chargeUnpassedLoss(t, stream, place == lossPlace::beforeFirst, count);
            }
          },
          &timeline};
}

// As the timeline's open row closes: where each stream's highest number stood.
inline void noteRowEnd(const sequenceState& sequence, timelineState& timeline) {
  std::array<uint64_t, kStreams> highest;
  std::array<uint64_t, kStreams> settled;
  streamsHighest(sequence, highest, settled);
  noteRises(timeline, highest, settled);
}

// Made once by startAnalysis and never copied: it is large.
struct captureAnalysis {
  captureAnalysis() = default;
  captureAnalysis(const captureAnalysis&) = delete;
  captureAnalysis& operator=(const captureAnalysis&) = delete;

  uint32_t streamsRead = kAllStreams;  // --stream's
  uint64_t notRead = 0;                // the records of the other streams
  timesState times;
  sequenceState sequence;
  delayState delay;
  timelineState timeline;
  stepsState steps;
};
