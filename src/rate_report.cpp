/*
 * Turns the counts gathered per datagram into report lines: reportInterval lets closeInterval
 * update the caller's state, then formats the result and flushes it.
 */
#include "rate_report.h"

#include <cinttypes>
#include <cstdio>

rateReportState startRateReport(int64_t nowUs) {
  rateReportState state;
  // A start at 5,700,000 anchors at 5,000,000, so the first line can come after 0.3 s.
  state.lastReportUs = nowUs / kReportIntervalUs * kReportIntervalUs;
  return state;
}

float rateMean(uint64_t packetsReported, uint64_t intervalsReported) {
  return static_cast<float>(packetsReported) / static_cast<float>(intervalsReported);
}

rateLine closeInterval(rateReportState& state, int64_t receiveTimeUs) {
  // Raised before the mean is taken, so the mean includes this interval and a first call divides
  // by 1.
  ++state.intervalsReported;
  state.packetsReported += state.packetsThisInterval;
  const rateLine line{state.packetsThisInterval,
                      rateMean(state.packetsReported, state.intervalsReported)};
  state.lastReportUs = receiveTimeUs;
  state.packetsThisInterval = 0;
  return line;
}

std::size_t formatRateLine(const rateLine& line, char* out, std::size_t size) {
  const int length =
      std::snprintf(out, size, "%" PRIu64 " rps %g\n", line.count, static_cast<double>(line.mean));
  if (length < 0 || static_cast<std::size_t>(length) >= size) {
    return 0;
  }
  return static_cast<std::size_t>(length);
}

void reportInterval(rateReportState& state, int64_t receiveTimeUs) {
  const rateLine line = closeInterval(state, receiveTimeUs);
  char text[64];
  const std::size_t length = formatRateLine(line, text, sizeof text);
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}
