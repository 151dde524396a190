// bench/baseline.cpp's --steps, apart from its socket so that it can be
// tested: arrivals counted in runs, a run ended by an idle gap of at least
// gapUs between two arrivals. A loadgen --sweep pauses between its steps, so
// with a gap shorter than that pause each run is one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct stepRuns {
  int64_t gapUs = 0;
  std::span<uint64_t> counts;  // room for the runs, given up front: nothing is allocated
  std::size_t run = 0;         // the run being counted
  uint64_t inRun = 0;          // its arrivals so far
  int64_t lastUs = 0;          // the time of the last arrival
};

// One arrival at nowUs. Past the room for runs, the last run counts on.
inline void arrive(stepRuns& runs, int64_t nowUs) {
  if (runs.inRun != 0 && nowUs - runs.lastUs >= runs.gapUs && runs.run + 1 < runs.counts.size()) {
    runs.counts[runs.run++] = runs.inRun;
    runs.inRun = 0;
  }
  ++runs.inRun;
  runs.lastUs = nowUs;
}

// The number of runs counted, the last one closed: counts[0 .. n-1].
inline std::size_t finishRuns(stepRuns& runs) {
  if (runs.inRun != 0 && runs.run < runs.counts.size()) {
    runs.counts[runs.run++] = runs.inRun;
    runs.inRun = 0;
  }
  return runs.run;
}
