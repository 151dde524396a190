// Small captures made record by record for the analysis' tests: arrivals
// at offsets from one start time, each with its delay, fed to a fresh
// analysis and finished.
#pragma once

#include <cstdint>
#include <vector>

#include "capture_analysis.h"

inline constexpr uint64_t kStartUs = 1'797'958'162'000'000;  // 2026-12-22T16:49:22Z

struct arrival {
  uint32_t sequence;
  int64_t receiveOffsetUs;  // from kStartUs
  int64_t delayUs = 10;
};

// An analysis with the arrivals added, a line each, not yet finished.
inline analysisHandle fed(const std::vector<arrival>& arrivals, const analysisSettings& settings) {
  analysisHandle analysis = startAnalysis(settings);
  uint64_t line = 0;
  for (const arrival& a : arrivals) {
    const uint64_t receive = kStartUs + a.receiveOffsetUs;
    addRecord(*analysis, ++line,
              csvFields{a.sequence, receive - static_cast<uint64_t>(a.delayUs), receive});
  }
  return analysis;
}

inline captureFigures analyse(const std::vector<arrival>& arrivals,
                              analysisSettings settings = {}) {
  return finishAnalysis(*fed(arrivals, settings));
}

inline analysisSettings withInterval(uint64_t intervalUs) {
  analysisSettings settings;
  settings.intervalUs = intervalUs;
  return settings;
}

// Arrivals a millisecond apart, each with a delay of 10 us.
inline std::vector<arrival> inOrder(const std::vector<uint32_t>& sequences) {
  std::vector<arrival> arrivals;
  int64_t offset = 0;
  for (const uint32_t sequence : sequences) {
    arrivals.push_back({sequence, offset});
    offset += 1000;
  }
  return arrivals;
}
