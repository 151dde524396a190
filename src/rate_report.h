// The live rate report: about once a second, the number of datagrams since the
// previous line and the running mean of those numbers. Driven by the receive
// times of arriving datagrams only; an idle socket prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct rateReportState {
  uint64_t packetsThisInterval = 0;  // datagrams since the last line (or the start)
  uint64_t intervalsReported = 0;    // lines printed
  uint64_t packetsReported = 0;      // sum of the counts printed
  int64_t lastReportUs = 0;          // end of the last interval, microseconds since the epoch
};

constexpr int64_t kReportIntervalUs = 1'000'000;

// The report at start: the first interval is anchored at the start of the
// current second (nowUs truncated toward zero to whole seconds).
rateReportState startRateReport(int64_t nowUs);

// Counts one datagram received at receiveTimeUs. Returns true when that closes
// an interval (at least a second after the last one): the caller then closes it
// with reportInterval (or closeInterval).
inline bool countDatagram(rateReportState& state, int64_t receiveTimeUs) {
  ++state.packetsThisInterval;
  // Wrapping subtraction read as signed, so a clock stepped far back gives a
  // negative difference instead of undefined overflow.
  const auto elapsed = static_cast<int64_t>(static_cast<uint64_t>(receiveTimeUs) -
                                            static_cast<uint64_t>(state.lastReportUs));
  return elapsed >= kReportIntervalUs;
}

struct rateLine {
  uint64_t count;  // datagrams in the interval just closed
  float mean;      // mean of all counts printed so far, single precision
};

// Closes the interval at receiveTimeUs: updates the totals and starts the next
// interval there. Returns what the line shows.
rateLine closeInterval(rateReportState& state, int64_t receiveTimeUs);

// The mean of the printed counts, divided in single precision.
float rateMean(uint64_t packetsReported, uint64_t intervalsReported);

// Formats "<count> rps <mean>\n" with the mean in %g form into out. Returns the
// length, or 0 when out is too small.
std::size_t formatRateLine(const rateLine& line, char* out, std::size_t size);

// Closes the interval, writes its line to standard output and flushes it, so
// that the line is seen at once through a pipe. Runs about once a second.
[[gnu::cold]] void reportInterval(rateReportState& state, int64_t receiveTimeUs);
