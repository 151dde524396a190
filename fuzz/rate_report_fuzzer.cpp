// Any sequence of receive times: no crash, no division by zero, a line exactly
// when a second has passed since the last one, and a mean that is the running
// mean of the printed counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rate_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) {
    return 0;
  }
  // The start time, then signed steps in microseconds: forwards, backwards and
  // across the whole 64-bit range when the steps are large.
  int64_t now;
  std::memcpy(&now, data, 8);
  rateReportState state = startRateReport(now);
  if (state.lastReportUs % kReportIntervalUs != 0) {
    std::abort();
  }
  uint64_t datagrams = 0;
  uint64_t printed = 0;
  uint64_t lines = 0;
  for (std::size_t i = 8; i + 4 <= size; i += 4) {
    int32_t step;
    std::memcpy(&step, data + i, 4);
    now = static_cast<int64_t>(static_cast<uint64_t>(now) +
                               static_cast<uint64_t>(int64_t{step} * 97));
    const int64_t last = state.lastReportUs;
    const bool due = countDatagram(state, now);
    ++datagrams;
    const auto elapsed =
        static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
    if (due != (elapsed >= kReportIntervalUs)) {
      std::abort();
    }
    if (!due) {
      continue;
    }
    const rateLine line = closeInterval(state, now);
    printed += line.count;
    ++lines;
    if (line.mean != static_cast<float>(printed) / static_cast<float>(lines) ||
        state.lastReportUs != now || state.packetsThisInterval != 0 || printed > datagrams) {
      std::abort();
    }
    char text[64];
    if (formatRateLine(line, text, sizeof text) == 0) {
      std::abort();
    }
  }
  if (printed + state.packetsThisInterval != datagrams) {
    std::abort();
  }
  return 0;
}
