// A rate sweep's steps in a capture: loadgen's summary of the sweep says
// which numbers of each stream every step sent, at what rate asked and how
// many; the capture says which of them arrived, when they were sent and
// received, and their delays. Lost datagrams have no send time, so a step's
// losses are known from its numbers alone. A part of the analysis
// (capture_analysis_state.h): its state, add and finish, and the sweep's
// result, worked out from the finished steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delay_histogram.h"

// The numbers of one stream that a step sent: (stream << 28) | (first ..
// first + count - 1).
struct stepRange {
  uint32_t stream = 0;
  uint32_t first = 0;
  uint64_t count = 0;
};

// One step as loadgen's summary gives it.
struct plannedStep {
  uint64_t number = 0;       // "step", from 1
  double requestedRate = 0;  // "requested_rate_per_s"
  double summaryRate = 0;    // "rate_per_s": the sender's own
  uint64_t sent = 0;         // "sent", the sum of its streams'
  bool fellShort = false;    // "fell_short"
  bool cutShort = false;     // "cut_short": Ctrl-C ended it before its time
  std::vector<stepRange> streams;
};

// The sweep read from the file that --steps names.
struct sweepSummary {
  std::string file;  // as given, for the words
  std::vector<plannedStep> steps;
  double lossBound = 0;  // --loss-bound: the loss ratio a step may keep
  // A poisson schedule's rate is random around the rate asked, so its send
  // times cannot say that the sender fell short; its summary's mark can.
  bool poisson = false;
};

// Why the result of a sweep is left out; none when it is there.
enum class sweepLeftOut { none, noSequence, outsideSteps };

// A stream's first copies of a step: the lowest and highest numbers that
// arrived and column 2 of each.
struct stepStreamEnds {
  bool any = false;
  uint32_t low = 0;
  uint32_t high = 0;
  uint64_t lowSend = 0;
  uint64_t highSend = 0;
  uint64_t received = 0;  // its first copies, and the span of their receive times
  uint64_t firstReceiveUs = 0;
  uint64_t lastReceiveUs = 0;
};

// What the capture holds of one step.
struct stepFigures {
  plannedStep plan;
  uint64_t received = 0;             // distinct numbers of its ranges that arrived
  std::vector<stepStreamEnds> ends;  // as plan.streams
  delayHistogram delays;             // of its first copies whose delay counts
  // Worked out at the end:
  std::optional<double> sentRate;      // from the send times, the sum over its streams
  std::optional<double> receivedRate;  // from the receive times, the sum over its streams
  uint64_t lost = 0;
  double lossRatio = 0;
  bool shortBySendTimes = false;  // sentRate below 0.99 x requestedRate
};

// Whether the step's sender fell short: its summary says so, or its send times do.
inline bool stepFellShort(const stepFigures& step) {
  return step.plan.fellShort || step.shortBySendTimes;
}

// Where the limit lies against the steps.
enum class sweepLimit { above, between, below };

// The sweep's figures: each step's, the records outside them and the result.
struct sweepFigures {
  std::string file;
  double lossBound = 0;
  std::vector<stepFigures> steps;
  uint64_t inside = 0;   // records whose numbers lie in a step's ranges
  uint64_t outside = 0;  // records whose numbers lie in none
  sweepLeftOut leftOut = sweepLeftOut::none;
  // The result: the step (its index in steps) of the highest rate at or
  // below which every step kept its loss ratio within the bound; for
  // sweepLimit::below, the lowest step, which lost.
  sweepLimit limit = sweepLimit::between;
  std::size_t resultStep = 0;
  // Steps at or below the result where the sender fell short, by number.
  std::vector<uint64_t> shortSteps;
};

// Adds up as the records stream past.
struct stepsState {
  std::shared_ptr<const sweepSummary> plan;  // null: no sweep
  // Each stream's ranges in rising order: where each begins, its end, its
  // step and its place among the step's streams.
  struct rangeRef {
    uint32_t first;
    uint64_t end;
    uint32_t step;
    uint32_t slot;
  };
  std::vector<rangeRef> ranges[16];
  std::size_t cursor[16] = {};  // the range the stream's last record fell in
  std::vector<stepFigures> steps;
  uint64_t inside = 0;
  uint64_t outside = 0;
};

void startSteps(stepsState& s, std::shared_ptr<const sweepSummary> plan);
// A record of column 1 raw: a first copy (with column 2, its receive time,
// and its delay when it counts) or not.
void addStepRecord(stepsState& s, uint32_t raw, bool firstCopy, uint64_t sendValue,
                   uint64_t receiveUs, const int64_t* delayUs);
// The sweep's figures. sendTimesUsable: column 2 holds send times (the
// capture's delays are there), sendDivisor: what makes them microseconds;
// sequenceUsable: column 1 was read as loadgen's streams.
std::optional<sweepFigures> finishSteps(stepsState& s, bool sequenceUsable, bool sendTimesUsable,
                                        uint64_t sendDivisor);

// The result from the finished steps (sweepFigures' limit, resultStep and
// shortSteps), by the prefix rule: steps in rising order of rate, the
// highest of those below the first that lost more than the bound.
void findSweepResult(sweepFigures& sweep);

// The rate of a step that the result gives: sent from the send times, or
// the summary's where there are none.
double resultRate(const stepFigures& step);

// The result's line, as the report gives it.
std::string sweepResultLine(const sweepFigures& sweep);
