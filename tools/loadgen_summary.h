// What loadgen says at the end of a run: the summary line or its JSON
// document, and the warning of a run that fell short of its rate. Pure: the
// figures in, the text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "loadgen_schedule.h"

struct runFigures {
  uint64_t sent = 0;            // datagrams sent
  double seconds = 0;           // from the start to the summary
  double rate = 0;              // requested, datagrams a second; 0: as fast as possible
  double sendingSeconds = 0;    // from the start to the last send
  double scheduledSeconds = 0;  // from the start to when the last datagram sent was due
  bool waited = false;          // whether the schedule ever made it wait
  std::size_t size = 0;         // datagram length in bytes
  uint32_t stream = 0;
  scheduleKind kind = scheduleKind::constant;
  uint64_t burst = 1;
  uint64_t seed = 0;
  uint64_t refused = 0;  // sends refused: nothing listening on the port
};

// The option that tells capture-report what was sent: "--sent 1000", or
// "--sent 3=1000" for stream 3.
std::string sentOption(const runFigures& run);

// How far behind its schedule the run ended, as a fraction of its length
// (0.25: the last datagram went out when the schedule had reached only 3/4 of
// the time); 0 when on time or unpaced.
double behindSchedule(const runFigures& run);

// The summary as one line, with its line feed.
std::string summaryLine(const runFigures& run);

// The summary as one JSON document, with a line feed.
std::string summaryJson(const runFigures& run);

// The warning of a paced run of a second or more (to the summary) that ended more than 1 %
// behind its schedule (sending more than 1 % below its rate), without the
// "loadgen: warning: " prefix; empty when there is none.
std::string shortfallWarning(const runFigures& run);
