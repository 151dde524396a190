#include "capture_analysis_delays.h"

#include <algorithm>

void startDelays(delayState& d, sendTimeMode sendTime, bool byStream) {
  d.sendTime = sendTime;
  d.byStream = byStream;
}

void finishDelays(delayState& d, captureFigures& figures) {
  if (!d.severalStreams && !d.delays.empty() && d.onlyStream != kStreams) {
    d.streams[d.onlyStream].delays = d.delays;
  }
  figures.delays = std::move(d.delays);
  if (d.byStream) {
    // Each stream's, and the largest jitter for the capture.
    for (uint32_t id = 0; id < kStreams; ++id) {
      streamDelays& stream = d.streams[id];
      if (stream.any) {
        figures.streamDelays.push_back({id, std::move(stream.delays), stream.jitterUs});
        figures.jitterUs = std::max(figures.jitterUs, stream.jitterUs);
      }
    }
  } else {
    // Every record is stream 0's, and its jitter, in arrival order, the capture's.
    figures.jitterUs = d.streams[0].jitterUs;
  }
  if (d.sendTime == sendTimeMode::none) {
    figures.delayLeftOut = {leftOutReason::sendTimeNone, 0, 0};
  } else if (d.sendTime == sendTimeMode::automatic && figures.delays.count() >= 2 &&
             d.implausible == figures.delays.count() && !d.implausibleValueChanged) {
    // The same number on every line says more than its distance from a time.
    figures.delayLeftOut = {leftOutReason::sendTimeConstant, d.firstImplausibleValue, 0};
  } else if (d.sendTime == sendTimeMode::automatic && d.firstImplausibleLine != 0) {
    figures.delayLeftOut = {leftOutReason::noSendTime, d.firstImplausibleLine, 0};
  } else if (figures.delays.empty()) {
    figures.delayLeftOut = {leftOutReason::noFirstCopy, 0, 0};
  }
}

void mergeDelays(captureFigures& total, const captureFigures& capture) {
  if (capture.delayLeftOut && !total.delayLeftOut) {
    total.delayLeftOut = {leftOutReason::notEveryCapture, 0, 0};
  }
  total.delays.merge(capture.delays);
  total.jitterUs = std::max(total.jitterUs, capture.jitterUs);
}
