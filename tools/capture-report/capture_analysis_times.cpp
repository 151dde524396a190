/*
 * Copies a capture's receive-time counts into its figures, and folds several captures' figures
 * into one total.
 */
#include "capture_analysis_times.h"

#include <algorithm>

void finishTimes(const timesState& times, captureFigures& figures) {
  figures.records = times.records;
  figures.firstUs = times.firstUs;
  figures.lastUs = times.lastUs;
  figures.timeSteppedBack = times.timeSteppedBack;
}

void mergeTimes(captureFigures& total, const captureFigures& capture) {
  // Taking over a total's own spans keeps its captures apart, so the gaps between them can still
  // be counted.
  if (!capture.spans.empty()) {  // a total itself
    total.spans.insert(total.spans.end(), capture.spans.begin(), capture.spans.end());
  } else if (capture.records != 0) {
    total.spans.push_back({capture.firstUs, capture.lastUs});
  }
  if (capture.records != 0) {
    // An empty total's times are no real times, so the first capture with records sets both. The
    // record count must be added to only after this.
    total.firstUs = total.records == 0 ? capture.firstUs : std::min(total.firstUs, capture.firstUs);
    total.lastUs = total.records == 0 ? capture.lastUs : std::max(total.lastUs, capture.lastUs);
  }
  total.records += capture.records;
  total.timeSteppedBack += capture.timeSteppedBack;
}
