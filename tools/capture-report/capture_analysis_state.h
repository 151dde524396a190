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

// Made once by startAnalysis and never copied: it is large.
struct captureAnalysis {
  captureAnalysis() = default;
  captureAnalysis(const captureAnalysis&) = delete;
  captureAnalysis& operator=(const captureAnalysis&) = delete;

  timesState times;
  sequenceState sequence;
  delayState delay;
  timelineState timeline;
};
