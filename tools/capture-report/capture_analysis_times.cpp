/*
 * Copies one capture's receive-time state into its figures, and folds such figures, or a total's,
 * into a running total.
 */
#include "capture_analysis_times.h"

#include <algorithm>

void finishTimes(const timesState& t, captureFigures& figures) {
  figures.records = t.records;
  figures.firstUs = t.firstUs;
  figures.lastUs = t.lastUs;
  figures.timeSteppedBack = t.timeSteppedBack;
}

void mergeTimes(captureFigures& total, const captureFigures& capture) {
  if (!capture.spans.empty()) {  // a total itself
    total.spans.insert(total.spans.end(), capture.spans.begin(), capture.spans.end());
  } else if (capture.records != 0) {
    total.spans.push_back({capture.firstUs, capture.lastUs});
  }
  if (capture.records != 0) {
    total.firstUs = total.records == 0 ? capture.firstUs : std::min(total.firstUs, capture.firstUs);
    total.lastUs = total.records == 0 ? capture.lastUs : std::max(total.lastUs, capture.lastUs);
  }
  // Added last: the tests above read a count of 0 as a total without times yet, whose firstUs and
  // lastUs must not be compared.
  total.records += capture.records;
  total.timeSteppedBack += capture.timeSteppedBack;
}
