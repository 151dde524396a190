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
  const bool automatic = d.sendTime == sendTimeMode::automatic;
  if (automatic) {
    figures.strays = d.implausible;
    figures.firstStrayLine = d.firstImplausibleLine;
  } else if (d.sendTime != sendTimeMode::none) {
    figures.delaysOverAnHour = d.implausible;
    figures.firstDelayOverAnHourLine = d.firstImplausibleLine;
  }
  if (d.sendTime == sendTimeMode::none) {
    figures.delayLeftOut = {leftOutReason::sendTimeNone, 0, 0};
  } else if (automatic && d.implausible >= 2 && figures.delays.empty() &&
             !d.implausibleValueChanged) {
    // The same number on every line says more than its distance from a time.
    figures.delayLeftOut = {leftOutReason::sendTimeConstant, d.firstImplausibleValue, 0};
  } else if (automatic && d.implausible > strayBound(figures.delays.count() + d.implausible)) {
    figures.delayLeftOut = {leftOutReason::noSendTime, d.firstImplausibleLine, 0};
  } else if (figures.delays.empty()) {
    figures.delayLeftOut = {leftOutReason::noFirstCopy, 0, 0};
  }
}

bool leftOutForColumn2(const leftOut& why) {
  return why.reason == leftOutReason::noSendTime || why.reason == leftOutReason::sendTimeConstant;
}

namespace {

// Why a total has no delays, from a part that has none: as the part says
// when every part says the same, and none has them otherwise.
leftOutReason totalReason(leftOutReason part) {
  return part == leftOutReason::noFirstCopy || part == leftOutReason::sendTimeNone
             ? part
             : leftOutReason::noCaptureHasThem;
}

}  // namespace

void mergeDelays(captureFigures& total, const captureFigures& capture, const std::string& name) {
  // The names kept are the lowest, so that they are the same whatever the
  // order of the captures and of the merges.
  const bool column2 = leftOutForColumn2(capture.delayLeftOut);
  total.column2LeftOut += capture.column2LeftOut + (column2 ? 1 : 0);
  std::vector<std::string>& names = total.column2LeftOutNames;
  names.insert(names.end(), capture.column2LeftOutNames.begin(), capture.column2LeftOutNames.end());
  if (column2) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > kNamedLeftOut) {
    names.resize(kNamedLeftOut);
  }
  if (capture.delayLeftOut) {
    // Its delays are no one's: neither its histogram nor its jitter counts.
    if (total.delays.empty()) {
      const leftOutReason reason = totalReason(capture.delayLeftOut.reason);
      total.delayLeftOut = {total.parts == 0 || total.delayLeftOut.reason == reason
                                ? reason
                                : leftOutReason::noCaptureHasThem,
                            0, 0};
    }
    return;
  }
  total.delays.merge(capture.delays);
  total.jitterUs = std::max(total.jitterUs, capture.jitterUs);
  total.delayLeftOut = {};
  total.strays += capture.strays;
  total.delaysOverAnHour += capture.delaysOverAnHour;
  total.lackingDelaysOverAnHour += capture.lackingDelaysOverAnHour;
}
