#include "capture_analysis.h"

#include "capture_analysis_state.h"

void analysisDeleter::operator()(captureAnalysis* analysis) const {
  delete analysis;
}

analysisHandle startAnalysis(const analysisSettings& settings) {
  analysisHandle analysis(new captureAnalysis);
  analysis->streamsRead = settings.streamsRead;
  startSequence(analysis->sequence, settings);
  startDelays(analysis->delay, settings.sendTime, settings.sequence != sequenceMode::none);
  startTimeline(analysis->timeline, settings.intervalUs);
  startSteps(analysis->steps, settings.steps);
  return analysis;
}

namespace {

// addRecord's work, inline in both callers.
[[gnu::always_inline]] inline void addOne(captureAnalysis& analysis, uint64_t lineNumber,
                                          const csvFields& record) {
  // A stream that --stream does not name is counted, and nothing more: not
  // in the records, the times, the timeline or any figure.
  if (analysis.streamsRead != kAllStreams &&
      (analysis.streamsRead >> streamOf(record.loggedWord) & 1) == 0) {
    ++analysis.notRead;
    return;
  }
  const uint64_t time = record.receiveTimeUs;
  timelineState& timeline = analysis.timeline;
  addTimes(analysis.times, time);
  // Most records fall in the open row (and one whose time stepped back stays
  // there): only past its end are rises noted and another row worked out.
  if (pastOpenRow(timeline, time)) {
    noteRowEnd(analysis.sequence, timeline);  // a rise noted as a row closes
    enterRow(timeline, time);
  }
  const bool inRow = addRowRecord(timeline, time);

  uint32_t stream = 0;  // without sequence numbers, stream 0 carries the jitter over all records
  if (analysis.sequence.mode != sequenceMode::none) {
    // A loss charged to a row as the window settles, a reordering counted in the row.
    const sequenceArrival arrival =
        addSequence(analysis.sequence, record.loggedWord, record.loggedValue, toTimeline(timeline));
    if (arrival.reordered && inRow) {
      addRowReordered(timeline);
    }
    if (!arrival.firstCopy) {
      // A duplicate or too late to tell: no delay of its own.
      if (analysis.steps.plan) {
        addStepRecord(analysis.steps, record.loggedWord, false, 0, time, nullptr);
      }
      return;
    }
    stream = arrival.stream;
  }
  int64_t delay = 0;
  const bool counts = analysis.delay.sendTime != sendTimeMode::none &&
                      addDelay(analysis.delay, stream, time, record.loggedValue, lineNumber, delay);
  if (counts && inRow) {
    addRowDelay(timeline, delay);
  }
  // A sweep's steps need sequence numbers: without them finishSteps says so.
  if (analysis.steps.plan && analysis.sequence.mode != sequenceMode::none) {
    addStepRecord(analysis.steps, record.loggedWord, true, record.loggedValue, time,
                  counts ? &delay : nullptr);
  }
}

}  // namespace

void addRecord(captureAnalysis& analysis, uint64_t lineNumber, const csvFields& record) {
  addOne(analysis, lineNumber, record);
}

void addRecords(captureAnalysis& analysis, uint64_t firstLine, const csvFields* records,
                std::size_t count) {
  // Most captures are read whole, without a timeline, as sequence numbers
  // and send times: then each record goes to the times, the sequence
  // numbers and the delays alone, and what addOne asks of every record is
  // asked once. (A timeline that is left out stays out: no record of the
  // loop can bring one back.)
  if (analysis.streamsRead != kAllStreams || analysis.timeline.intervalUs != 0 ||
      analysis.steps.plan || analysis.sequence.mode == sequenceMode::none ||
      analysis.delay.sendTime == sendTimeMode::none) {
    for (std::size_t i = 0; i < count; ++i) {
      addOne(analysis, firstLine + i, records[i]);
    }
    return;
  }
  if (count == 0) {
    return;
  }
  // The times first, in registers: as addTimes of each record in turn.
  timesState& times = analysis.times;
  std::size_t i = 0;
  uint64_t last = times.lastUs;
  if (times.records == 0) {
    times.firstUs = last = records[0].receiveTimeUs;
    i = 1;
  }
  uint64_t steppedBack = 0;
  for (; i < count; ++i) {
    steppedBack += records[i].receiveTimeUs < last ? 1 : 0;
    last = records[i].receiveTimeUs;
  }
  times.lastUs = last;
  times.timeSteppedBack += steppedBack;
  times.records += count;
  // Then the sequence numbers and the delays: a record as addSequence
  // takes it, then the records that go on its stream in order after it, many
  // at a time, and their delays.
  sequenceState& sequence = analysis.sequence;
  delayState& delays = analysis.delay;
  const lossSink lost = toTimeline(analysis.timeline);
  int64_t delay = 0;
  for (i = 0; i < count;) {
    const csvFields& record = records[i];
    const sequenceArrival arrival =
        addSequence(sequence, record.loggedWord, record.loggedValue, lost);
    ++i;
    if (!arrival.firstCopy) {
      continue;
    }
    addDelay(delays, arrival.stream, record.receiveTimeUs, record.loggedValue, firstLine + i - 1,
             delay);
    if (arrival.reordered) {
      continue;
    }
    const std::size_t inOrder = addInOrder(sequence, record.loggedWord, records + i, count - i);
    for (const std::size_t runEnd = i + inOrder; i < runEnd; ++i) {
      addDelay(delays, arrival.stream, records[i].receiveTimeUs, records[i].loggedValue,
               firstLine + i, delay);
    }
  }
}

captureFigures finishAnalysis(captureAnalysis& analysis, const readOutcome& read) {
  // The parts meet once more at the end: the last row notes the streams'
  // rises, and the losses that the streams' ends find go to their rows. Then
  // each part finishes alone, in any order.
  noteRowEnd(analysis.sequence, analysis.timeline);
  endSequence(analysis.sequence, toTimeline(analysis.timeline));

  captureFigures figures;
  figures.malformed = read.malformed;
  figures.notRead = analysis.notRead;
  figures.incomplete = read.incomplete;
  finishTimes(analysis.times, figures);
  finishSequence(analysis.sequence, figures);
  finishDelays(analysis.delay, figures);
  finishTimeline(analysis.timeline, figures);
  // The steps need loadgen's streams in column 1 and, for the rates sent
  // and the delays, send times in column 2.
  const bool streams = analysis.sequence.mode != sequenceMode::none &&
                       analysis.sequence.bits == 28 && !figures.sequenceLeftOut;
  figures.sweep =
      finishSteps(analysis.steps, streams, !figures.delayLeftOut && figures.records != 0,
                  analysis.delay.sendTime == sendTimeMode::nanoseconds ? 1000 : 1);
  return figures;
}

void addCapture(captureFigures& total, const captureFigures& capture, const std::string& name) {
  mergeTimes(total, capture);
  total.malformed += capture.malformed;
  total.notRead += capture.notRead;
  total.incomplete.ofAPart = total.incomplete.ofAPart || static_cast<bool>(capture.incomplete);
  mergeSequence(total, capture);
  mergeDelays(total, capture, name);
  // Each capture's steps are its own: a total leaves them out, and counts them.
  total.sweepsLeftOut += capture.sweepsLeftOut + (capture.sweep ? 1 : 0);
  ++total.parts;
}
