/*
 * Indexes the planned number ranges by stream, places each record in its step as it streams past,
 * then turns the counts into losses, rates and a result line. startSteps has to run first, since
 * addStepRecord reaches a step only through the index made there. Each stream keeps a cursor on
 * the range last hit, so records in order need no search. finishSteps comes last and once, because
 * it moves the gathered steps out of the state. Without a plan the index stays empty and
 * finishSteps returns nothing.
 */
#include "capture_steps.h"

#include <algorithm>
#include <cstdio>

#include "sequence_numbers.h"

void startSteps(stepsState& s, std::shared_ptr<const sweepSummary> plan) {
  s.plan = std::move(plan);
  if (!s.plan) {
    return;
  }
  for (std::size_t i = 0; i < s.plan->steps.size(); ++i) {
    const plannedStep& step = s.plan->steps[i];
    stepFigures figures;
    figures.plan = step;
    // One entry for each of the step's streams, in the same order: sentRateOf reads ends[i] beside
    // plan.streams[i].
    figures.ends.resize(step.streams.size());
    s.steps.push_back(std::move(figures));
    for (std::size_t slot = 0; slot < step.streams.size(); ++slot) {
      const stepRange& range = step.streams[slot];
      // The end is one past the last number, kept in 64 bits so that the sum cannot wrap at 2^32:
      // first 100 and count 50 give the end 150. The stream indexes an array of 16, so it must be
      // below 16.
      s.ranges[range.stream].push_back({range.first, uint64_t{range.first} + range.count,
                                        static_cast<uint32_t>(i), static_cast<uint32_t>(slot)});
    }
  }
  // rangeOf's binary search, and its try of the next range, need each stream's ranges in rising
  // order, whatever order the plan lists them in.
  for (auto& ranges : s.ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const stepsState::rangeRef& a, const stepsState::rangeRef& b) {
                return a.first < b.first;
              });
  }
}

namespace {

// The range of ranges (rising, apart) that holds number, or nullptr. Most
// records fall in the range of the record before them, or the next one.
const stepsState::rangeRef* rangeOf(const std::vector<stepsState::rangeRef>& ranges,
                                    std::size_t& cursor, uint32_t number) {
  const auto holds = [&](std::size_t i) {
    return i < ranges.size() && number >= ranges[i].first && number < ranges[i].end;
  };
  if (holds(cursor)) {
    return &ranges[cursor];
  }
  if (holds(cursor + 1)) {
    return &ranges[++cursor];
  }
  // Finds the first range that begins above number; the one before it is the only candidate. With
  // ranges 0..99 and 150..249, number 120 leads back to the first, whose end of 100 rules it out.
  // A miss leaves the cursor where it was.
  const auto above = std::upper_bound(
      ranges.begin(), ranges.end(), number,
      [](uint32_t n, const stepsState::rangeRef& range) { return n < range.first; });
  if (above == ranges.begin()) {
    return nullptr;
  }
  const std::size_t at = static_cast<std::size_t>(above - ranges.begin()) - 1;
  if (!holds(at)) {
    return nullptr;
  }
  cursor = at;
  return &ranges[at];
}

}  // namespace

void addStepRecord(stepsState& s, uint32_t raw, bool firstCopy, uint64_t sendValue,
                   uint64_t receiveUs, const int64_t* delayUs) {
  const uint32_t stream = streamOf(raw);
  const stepsState::rangeRef* range = rangeOf(
      s.ranges[stream], s.cursor[stream], static_cast<uint32_t>(raw & (kSequencesPerStream - 1)));
  if (range == nullptr) {
    ++s.outside;
    return;
  }
  ++s.inside;
  // Further copies count as inside but go no further, so inside can exceed the sum of the steps'
  // received.
  if (!firstCopy) {
    return;
  }
  stepFigures& step = s.steps[range->step];
  ++step.received;
  stepStreamEnds& ends = step.ends[range->slot];
  if (ends.received++ == 0) {
    ends.firstReceiveUs = ends.lastReceiveUs = receiveUs;
  } else {
    // Both ends are compared, so the span holds even when records do not come in order of receive
    // time.
    ends.firstReceiveUs = std::min(ends.firstReceiveUs, receiveUs);
    ends.lastReceiveUs = std::max(ends.lastReceiveUs, receiveUs);
  }
  const auto number = static_cast<uint32_t>(raw & (kSequencesPerStream - 1));
  // Reordered datagrams may bring a lower number late, so each extreme keeps the send value that
  // came with it. The first record sets both, which is why any is raised only after the two tests.
  if (!ends.any || number < ends.low) {
    ends.low = number;
    ends.lowSend = sendValue;
  }
  if (!ends.any || number > ends.high) {
    ends.high = number;
    ends.highSend = sendValue;
  }
  ends.any = true;
  if (delayUs != nullptr) {
    step.delays.add(*delayUs);
  }
}

namespace {

// The rate a step's streams sent at, from the send times of their lowest and
// highest numbers that arrived: none unless each stream that sent two or
// more had two of them arrive, sent apart in time.
std::optional<double> sentRateOf(const stepFigures& step, uint64_t divisor) {
  double sum = 0;
  bool any = false;
  for (std::size_t i = 0; i < step.ends.size(); ++i) {
    const stepStreamEnds& ends = step.ends[i];
    // A single datagram spans no time, so its stream adds nothing to the rate and does not void it
    // either.
    if (step.plan.streams[i].count < 2) {
      continue;
    }
    // One stream without a usable pair voids the whole step's rate, as a sum lacking it would read
    // too low. Comparing after the division ensures that the span below is at least one
    // microsecond.
    if (!ends.any || ends.high == ends.low || ends.highSend / divisor <= ends.lowSend / divisor) {
      return std::nullopt;
    }
    const double seconds =
        static_cast<double>(ends.highSend / divisor - ends.lowSend / divisor) / 1e6;
    // Counts numbers, not arrivals, so losses in between do not lower the rate: numbers 10 and
    // 1010 sent 0.5 s apart give 2000/s.
    sum += static_cast<double>(ends.high - ends.low) / seconds;
    any = true;
  }
  return any ? std::optional<double>(sum) : std::nullopt;
}

// The rate a step's streams arrived at: each stream's first copies less one
// over the span of their receive times, summed as the rate sent is. Over the
// whole step's span instead, streams whose senders began the step a few
// milliseconds apart would read slower than they were sent, with none lost.
std::optional<double> receivedRateOf(const stepFigures& step) {
  double sum = 0;
  bool any = false;
  for (const stepStreamEnds& ends : step.ends) {
    // Unlike in sentRateOf, a stream without a span is skipped and the others still give a rate.
    // 501 first copies over 250000 us give 500 intervals, or 2000/s.
    if (ends.received >= 2 && ends.lastReceiveUs > ends.firstReceiveUs) {
      sum += static_cast<double>(ends.received - 1) * 1e6 /
             static_cast<double>(ends.lastReceiveUs - ends.firstReceiveUs);
      any = true;
    }
  }
  return any ? std::optional<double>(sum) : std::nullopt;
}

}  // namespace

std::optional<sweepFigures> finishSteps(stepsState& s, bool sequenceUsable, bool sendTimesUsable,
                                        uint64_t sendDivisor) {
  if (!s.plan) {
    return std::nullopt;
  }
  sweepFigures sweep;
  sweep.file = s.plan->file;
  sweep.lossBound = s.plan->lossBound;
  sweep.inside = s.inside;
  sweep.outside = s.outside;
  for (stepFigures& step : s.steps) {
    // The min keeps the unsigned subtraction from wrapping should more numbers arrive than the
    // summary says were sent.
    step.lost = step.plan.sent - std::min(step.received, step.plan.sent);
    step.lossRatio = static_cast<double>(step.lost) / static_cast<double>(step.plan.sent);
    // Otherwise sentRate stays empty, and resultRate falls back on the summary's rate.
    if (sendTimesUsable) {
      step.sentRate = sentRateOf(step, sendDivisor);
      step.shortBySendTimes =
          !s.plan->poisson && step.sentRate && *step.sentRate < 0.99 * step.plan.requestedRate;
    }
    step.receivedRate = receivedRateOf(step);
  }
  // findSweepResult works on sweep.steps, so the move has to come before it.
  sweep.steps = std::move(s.steps);
  // When the result is left out, the steps' own figures are still returned, but limit and
  // resultStep keep their defaults and mean nothing. sweepResultLine does not look at leftOut.
  if (!sequenceUsable) {
    sweep.leftOut = sweepLeftOut::noSequence;
  } else if (sweep.inside == 0 || sweep.outside > sweep.inside) {
    // Most of what arrived is no datagram of these steps: another run's
    // capture, or another sweep's summary.
    sweep.leftOut = sweepLeftOut::outsideSteps;
  } else {
    findSweepResult(sweep);
  }
  return sweep;
}

void findSweepResult(sweepFigures& sweep) {
  const std::vector<stepFigures>& steps = sweep.steps;
  std::size_t clean = 0;  // the steps below the first that lost more than the bound
  // A ratio equal to the bound still passes. With bound 0.01 and ratios 0, 0.005, 0.03, 0.002,
  // clean stops at 2 and the result is index 1; the last step, though within the bound, is not
  // considered.
  while (clean < steps.size() && !(steps[clean].lossRatio > sweep.lossBound)) {
    ++clean;
  }
  if (clean == steps.size()) {
    sweep.limit = sweepLimit::above;
    sweep.resultStep = steps.size() - 1;
  } else if (clean == 0) {
    sweep.limit = sweepLimit::below;
    sweep.resultStep = 0;
  } else {
    sweep.limit = sweepLimit::between;
    sweep.resultStep = clean - 1;
  }
  // Emptied first so that a repeated call on the same sweep does not list steps twice.
  sweep.shortSteps.clear();
  // The second test matters for a sweep without steps, where resultStep has wrapped round to the
  // largest value.
  for (std::size_t i = 0; i <= sweep.resultStep && i < steps.size(); ++i) {
    if (stepFellShort(steps[i])) {
      sweep.shortSteps.push_back(steps[i].plan.number);
    }
  }
}

double resultRate(const stepFigures& step) {
  return step.sentRate ? *step.sentRate : step.plan.summaryRate;
}

namespace {

std::string rateText(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f/s", rate);
  return text;
}

std::string boundText(double bound) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

std::string sweepResultLine(const sweepFigures& sweep) {
  if (sweep.steps.empty()) {
    return "";
  }
  const stepFigures& step = sweep.steps[sweep.resultStep];
  const std::string rate = rateText(resultRate(step));
  const std::string asked = " (asked " + rateText(step.plan.requestedRate) + ")";
  // A bound of 0 is worded as no loss at all instead of as a ratio.
  const bool bounded = sweep.lossBound > 0;
  std::string line;
  switch (sweep.limit) {
    case sweepLimit::between:
      line = (bounded ? "highest rate within loss " + boundText(sweep.lossBound)
                      : std::string("highest rate without loss")) +
             ": " + rate + asked;
      break;
    case sweepLimit::above:
      line = (bounded ? "loss within " + boundText(sweep.lossBound) + " up to "
                      : std::string("no loss up to ")) +
             rate + ", the highest step: the limit lies above";
      break;
    case sweepLimit::below:
      line = (bounded ? "loss above " + boundText(sweep.lossBound) + " from the lowest step, "
                      : std::string("loss from the lowest step, ")) +
             rate + asked + ": the limit lies below";
      break;
  }
  // Added whichever way the limit lies, for example "; SENDER FELL SHORT at steps 2, 3: ...".
  if (!sweep.shortSteps.empty()) {
    std::string named;
    for (std::size_t i = 0; i < sweep.shortSteps.size(); ++i) {
      named += (i == 0 ? "" : ", ") + std::to_string(sweep.shortSteps[i]);
    }
    line += "; SENDER FELL SHORT at step" + std::string(sweep.shortSteps.size() == 1 ? " " : "s ") +
            named + ": the sender, not the receiver, may have been the bottleneck";
  }
  return line;
}
