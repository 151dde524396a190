/*
 * Holds the tables that tell a report which figures there are, how each is read from a capture and
 * how it is written, with the functions that work those figures out. A row's read function takes a
 * source (a capture, and for some rows a stream or a step of it) and returns a value, or none
 * where there is nothing to say. Text rows without startsLine carry on the line of a row before
 * them, so the order of rows is part of the output. The sweep's rows read an optional part
 * unchecked: groupPresent must have said yes for their group first.
 */
#include "report_figures.h"

#include "capture_hints.h"
#include "name_encoding.h"
#include "report_reasons.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

using source = figureSource;

// Guards the receive times, which no record has set when this is false. As a plain function it
// serves both as a test inside the reads and as a row's .shown.
bool anyRecord(const source& from) {
  return from.capture.records != 0;
}

// A reason, none when there is none.
figureValue reason(const std::string& text) {
  // None rather than an empty string, so that a row such as incomplete leaves nothing in the text
  // instead of its label with no words after it.
  return text.empty() ? figureValue{} : figureValue{text};
}

// Keeps the type the optional holds, which picks the alternative of figureValue and so must suit
// the row's printf conversion: an optional double goes with %.1f, an optional int64_t with PRId64.
template <typename T>
figureValue optionalValue(const std::optional<T>& value) {
  return value ? figureValue{*value} : figureValue{};
}

// The delay summary of the capture, which has delay figures.
int64_t delayAt(const source& from, double p) {
  // p is a fraction, not a percentage: the row p99_9 passes 0.999.
  return from.capture.delays.percentile(p);
}

// Whether a stream's line has delays of the stream's own to show.
bool streamHasDelays(const source& from) {
  // The null test comes first: a stream without first copies may have no delay entry at all, and
  // an entry may still hold an empty histogram.
  return from.streamDelay != nullptr && !from.streamDelay->delays.empty();
}

// A stream's own delays, none without delay figures or first copies.
figureValue streamDelay(const source& from, double p) {
  // Both tests are needed. Where the capture's delay figures are left out, delayLeftOut withholds
  // those of its streams too; and an empty histogram would answer 0, which would read as a
  // measured delay of 0 us.
  if (!hasDelayFigures(from.capture) || !streamHasDelays(from)) {
    return {};
  }
  return from.streamDelay->delays.percentile(p);
}

// The stream's mean or standard deviation of delay, none as streamDelay.
figureValue streamDelayStatistic(const source& from, double (delayHistogram::*statistic)() const) {
  // The member pointer lets mean and standardDeviation share one gate, the same as streamDelay's,
  // so that a stream's percentiles, mean and deviation are present or absent together.
  if (!hasDelayFigures(from.capture) || !streamHasDelays(from)) {
    return {};
  }
  return (from.streamDelay->delays.*statistic)();
}

// The jitter of a stream's line (0 for a stream without first copies), or of
// the capture.
double jitterOf(const source& from) {
  if (from.stream == nullptr) {
    return from.capture.jitterUs;
  }
  // No entry gives 0 here and not none; the jitter_us row hides that 0 from the text through
  // streamHasDelays.
  return from.streamDelay != nullptr ? from.streamDelay->jitterUs : 0;
}

// The captures left out of a total's delays for their column 2, in words:
// how many, and the names kept (encoded already), their control characters
// encoded too, as a line of text needs.
std::string column2LeftOutWords(const captureFigures& total) {
  // With a count of 5 and the names a.csv and b.csv kept, the result is "5 (a.csv, b.csv and 3
  // more)".
  const uint64_t count = total.column2LeftOut;
  std::string words = std::to_string(count) + " (";
  for (std::size_t i = 0; i < total.column2LeftOutNames.size(); ++i) {
    if (i != 0)
      words += ", ";
    words += encodedNameAsText(total.column2LeftOutNames[i]);
  }
  // The names kept may be fewer than the captures counted; the test also keeps the unsigned
  // subtraction from wrapping.
  if (count > total.column2LeftOutNames.size()) {
    words += " and " + std::to_string(count - total.column2LeftOutNames.size()) + " more";
  }
  return words + ")";
}

// A capture's line, none where there is none or for a total of captures.
figureValue lineOfFirst(const source& from, uint64_t line) {
  return line != 0 && from.capture.parts == 0 ? figureValue{line} : figureValue{};
}

// The help of the families that several rows share.
constexpr const char* kPercentileHelp =
    "One-way delay (receive time less send time) of first copies at a percentile by nearest "
    "rank: 0 is the minimum, 100 the maximum.";
constexpr const char* kMeanHelp = "Mean one-way delay of first copies.";
constexpr const char* kStddevHelp = "Standard deviation of the one-way delays (the population's).";
constexpr const char* kVariationHelp =
    "One-way delay at a percentile less the minimum delay (RFC 5481).";

// a - b, a at or above b: up to 2^64 - 1 apart (a delay of 2^63 - 1 above
// one of -2^63, from a column 2 far from any time), saturated to int64_t.
int64_t spread(int64_t a, int64_t b) {
  // The subtraction is done in unsigned words, where it wraps instead of overflowing: a = 5 and b
  // = -3 give 5 - (2^64 - 3), which wraps to 8. With a just one below b the result would be
  // INT64_MAX, hence the condition on their order.
  const uint64_t apart = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
  return static_cast<int64_t>(std::min<uint64_t>(apart, INT64_MAX));
}

// The sweep's figures, of a capture that has them (groupPresent).
const sweepFigures& sweepOf(const source& from) {
  // Dereferences the optional without a test; code that may run without a sweep goes through
  // sweepHasResult first.
  return *from.capture.sweep;
}

// Whether the sweep has a result: its records fit its steps.
bool sweepHasResult(const source& from) {
  // Tests the optional itself, so it can be asked of any capture, and a call of sweepOf that
  // depends on a yes from here is covered.
  return from.capture.sweep && from.capture.sweep->leftOut == sweepLeftOut::none;
}

// The step of the sweep's result, none without one.
const stepFigures* resultStepOf(const source& from) {
  // resultStep is an index into steps that has a meaning when there is a result, so it is read
  // after the test. The pointer leads into the capture and lasts as long as its steps stay
  // unchanged.
  return sweepHasResult(from) ? &sweepOf(from).steps[sweepOf(from).resultStep] : nullptr;
}

// Why the sweep has no result, in words.
std::string sweepLeftOutWords(const sweepFigures& sweep) {
  switch (sweep.leftOut) {
    case sweepLeftOut::none:
      return "";
    case sweepLeftOut::noSequence:
      return "column 1 was not read as loadgen's streams, whose numbers the steps name";
    case sweepLeftOut::outsideSteps:
      // Without this case an empty capture would be told that 0 of 0 records lie outside the
      // steps.
      if (sweep.inside == 0 && sweep.outside == 0) {
        return "no record arrived: nothing tells this capture for one of this sweep";
      }
      // For 40 records outside and 60 inside this begins "40 of 100 records lie outside".
      return std::to_string(sweep.outside) + " of " + std::to_string(sweep.outside + sweep.inside) +
             " records lie outside the steps' numbers: this capture is not of this sweep";
  }
  // Reached for a value that is no enumerator. The switch has no default, so a compiler can warn
  // when an enumerator is added without its words.
  return "";
}

// A step's delay at p, none where the capture has no delay figures or the
// step no first copy whose delay counts.
figureValue stepDelay(const source& from, double p) {
  // from.step is null for a source that is no step's and must be tested before its histogram. The
  // empty test keeps percentile's 0 for an empty histogram from passing as a delay.
  if (from.step == nullptr || !hasDelayFigures(from.capture) || from.step->delays.empty()) {
    return {};
  }
  return from.step->delays.percentile(p);
}

// What says that a step's sender fell short: its summary, the send times, both.
figureValue fellShortBy(const stepFigures& step) {
  // Both causes must be tested before either alone, or the first single test would hide the second
  // cause. The words go into the row's "SENDER FELL SHORT (%s)", and none leaves that text out.
  if (step.plan.fellShort && step.shortBySendTimes) {
    return std::string("summary and send times");
  }
  if (step.plan.fellShort) {
    return std::string("summary");
  }
  if (step.shortBySendTimes) {
    return std::string("send times");
  }
  return {};
}

// A step's figure, none for a source that is no step's.
template <typename F>
figureValue ofStep(const source& from, F read) {
  // read gets the step by reference and needs no null test of its own. Its return type decides the
  // figure's type: a bool for cut_short, a 64-bit count for lost.
  return from.step != nullptr ? figureValue{read(*from.step)} : figureValue{};
}

// The steps' table's header, as wide as the rows' pieces.
constexpr const char* kStepsHeader =
    "step     asked/s      sent/s  received/s      count     lost    loss  p50_us  p99_us";

// The number stands inside a string literal, where the constant cannot be used. A changed
// kToldApart stops the build here until the text is brought in line.
static_assert(kToldApart == 4'128'768, "the text of too_late names it");

// clang-format off
const figure kCaptureFigures[] = {
    {"records", figureGroup::capture,
     [](const source& from) -> figureValue { return from.capture.records; },
     {.format = "records: %" PRIu64, .startsLine = true}, {},
     {.stem = "records", .help = "Records captured (lines of the capture) of the streams read."}},
    {"incomplete", figureGroup::capture,
     [](const source& from) { return reason(incompleteWords(from.capture.incomplete)); },
     {.format = "incomplete: %s", .startsLine = true}, {}},
    // A read that stopped before the end leaves figures of the part read,
    // which a metrics store marks as such.
    {nullptr, figureGroup::capture,
     [](const source& from) -> figureValue {
       // A metric's sample is a number, so the yes or no becomes 1 or 0. The braces make it a
       // uint64_t: a 32-bit unsigned would suit the signed and the unsigned 64-bit alternatives
       // equally, and the conversion would be ambiguous.
       return uint64_t{from.capture.incomplete ? 1u : 0u};
     },
     {}, {},
     {.stem = "incomplete_read", .help = "1 when the read stopped before the end of the capture (figures of the part read), else 0."}},
    {"not_read", figureGroup::capture,
     [](const source& from) -> figureValue { return from.capture.notRead; },
     {.format = "not read: %" PRIu64 " (records of the streams that --stream does not name)",
      .startsLine = true, .shown = [](const source& from) { return from.capture.notRead != 0; }},
     {},
     {.stem = "not_read", .help = "Records of the streams that --stream does not name."}},
    {"malformed_lines", figureGroup::capture,
     [](const source& from) -> figureValue { return from.capture.malformed; }, {}, {},
     {.stem = "malformed_lines", .help = "Lines of the capture that are no record."}},
    {"first_receive_us", figureGroup::capture,
     [](const source& from) { return anyRecord(from) ? figureValue{from.capture.firstUs} : figureValue{}; },
     {.format = "first receive: %" PRIu64 " us", .startsLine = true}, {},
     {.stem = "first_receive", .unit = metricUnit::timestampMicroseconds, .help = "The first record's receive time."}},
    {"first_receive_utc", figureGroup::capture,
     [](const source& from) {
       // The same instant as first_receive_us in readable form; its text follows that row's on one
       // line, in brackets.
       return anyRecord(from) ? figureValue{isoTime(from.capture.firstUs)} : figureValue{};
     },
     {.format = " (%s)"}, {}},
    {"last_receive_us", figureGroup::capture,
     [](const source& from) { return anyRecord(from) ? figureValue{from.capture.lastUs} : figureValue{}; },
     {.format = "last receive: %" PRIu64 " us", .startsLine = true}, {},
     {.stem = "last_receive", .unit = metricUnit::timestampMicroseconds, .help = "The last record's receive time."}},
    {"last_receive_utc", figureGroup::capture,
     [](const source& from) {
       return anyRecord(from) ? figureValue{isoTime(from.capture.lastUs)} : figureValue{};
     },
     {.format = " (%s)"}, {}},
    {"duration_s", figureGroup::capture,
     [](const source& from) -> figureValue { return durationSeconds(from.capture); },
     {.format = "duration: %.6f s", .startsLine = true, .shown = anyRecord}, {},
     {.stem = "duration", .unit = metricUnit::seconds, .help = "From the first receive time to the last."}},
    {"mean_rate_per_s", figureGroup::capture,
     [](const source& from) { return optionalValue(meanRate(from.capture)); },
     {.format = "mean rate: %.1f datagrams/s", .startsLine = true, .shown = anyRecord,
      .otherwise = "mean rate: - (the last receive is not after the first)"}, {},
     {.stem = "mean_rate", .unit = metricUnit::perSecond, .help = "Records less one over the duration: the capture's mean rate."}},
    {"receive_time_stepped_back", figureGroup::capture,
     [](const source& from) -> figureValue { return from.capture.timeSteppedBack; },
     {.format = "receive time stepped back: %" PRIu64, .startsLine = true,
      .shown = [](const source& from) { return anyRecord(from) && from.capture.timeSteppedBack != 0; }},
     {},
     {.stem = "receive_time_stepped_back", .help = "Records received before the record above them (clock steps)."}},
    {nullptr, figureGroup::capture,
     [](const source& from) -> figureValue {
       // Finishes the line of the row above with the right plural: "receive time stepped back: 1
       // time", or "2 times". Its .shown repeats that row's, as the word would otherwise be
       // printed where the number was left out.
       return std::string(from.capture.timeSteppedBack == 1 ? " time" : " times");
     },
     {.format = "%s",
      .shown = [](const source& from) { return anyRecord(from) && from.capture.timeSteppedBack != 0; }},
     {}},
    {"loadgen_stream", figureGroup::capture,
     [](const source& from) -> figureValue {
       // Both halves must hold; the next row gives the reason for a half that was left out.
       return hasSequenceFigures(from.capture) && hasDelayFigures(from.capture);
     },
     {}, {}},
    {"not_loadgen_reason", figureGroup::capture,
     [](const source& from) {
       // One reason is given though both halves may be left out: the sequence's goes first, and
       // the delays' is used when the sequence has none.
       return reason(reasonWords(from.capture.sequenceLeftOut ? from.capture.sequenceLeftOut
                                                            : from.capture.delayLeftOut));
     },
     {}, {}},
    {"sequence_left_out", figureGroup::capture,
     [](const source& from) { return reason(reasonWords(from.capture.sequenceLeftOut)); },
     {.format = "sequence figures left out: %s", .startsLine = true}, {}},
    {nullptr, figureGroup::capture,
     [](const source& from) -> figureValue { return uint64_t{from.capture.streams.size()}; },
     {.format = "streams: %" PRIu64, .startsLine = true,
      .shown = [](const source& from) {
        // hasSequenceFigures also holds for a capture without streams whose sent count is not 0;
        // the second test keeps "streams: 0" out of the report.
        return hasSequenceFigures(from.capture) && !from.capture.streams.empty();
      }},
     {}},
    {"stream", figureGroup::perStreamOnly,
     [](const source& from) {
       // The id is widened because figureValue has no 32-bit alternative and the row's PRIu64
       // reads 64 bits.
       return from.stream != nullptr ? figureValue{uint64_t{from.stream->id}} : figureValue{};
     },
     {}, {.format = "stream %" PRIu64 ":", .startsLine = true}},
    {"sent", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.sent; },
     {.format = "sent: %" PRIu64, .startsLine = true}, {.format = " sent %" PRIu64},
     {.stem = "sent", .help = "Datagrams sent: the numbers the stream spans, or the sender's count."}},
    {"sent_from_sender", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.sentFromSender; },
     {.format = " (the sender's count)",
      .shown = [](const source& from) { return !from.sequence.beyondSent; }},
     {}},
    // The sender's count widened to span numbers outside it: sent is no
    // longer the count given, and says from what.
    {nullptr, figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // The row before prints "(the sender's count)" when beyondSent is false, and this one
       // speaks when it is true, so that at most one of the two follows the number sent.
       if (!from.sequence.sentFromSender || !from.sequence.beyondSent) {
         return {};
       }
       const std::vector<streamFigures>& streams = from.capture.streams;
       // A count can be quoted when there is a single one to quote: a stream's own, or that of the
       // one stream behind a total. With several streams the pointer stays null and the plural
       // words below are used.
       const sequenceFigures* one = from.stream != nullptr ? &from.stream->figures
                                    : streams.size() == 1 ? &streams[0].figures
                                                          : nullptr;
       if (one == nullptr) {
         return std::string(" (the sender's counts, widened where numbers outside them arrived)");
       }
       // After "sent: 1200" with 1000 given, this reads " (widened from the sender's count, 1000,
       // to span the numbers that arrived)".
       return " (widened from the sender's count, " + std::to_string(one->sentGiven.count) +
              ", to span the numbers that arrived)";
     },
     {.format = "%s"}, {}},
    // A total whose streams' counts came from the sender for some: which.
    {nullptr, figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // Gathers the streams whose count came from the sender, in the order of capture.streams,
       // which is the order they are named in.
       std::vector<uint32_t> ids;
       for (const streamFigures& stream : from.capture.streams) {
         if (stream.figures.sentFromSender) {
           ids.push_back(stream.id);
         }
       }
       // Three cases need no list: a single stream's line, a total whose own sentFromSender is
       // set, which the rows above describe, and a total in which no stream's count was the
       // sender's.
       if (from.stream != nullptr || from.sequence.sentFromSender || ids.empty()) {
         return {};
       }
       // Streams 1 and 3 of three give "streams 1, 3", which the format makes " (the sender's
       // count for streams 1, 3; the span received for the others)".
       std::string named = ids.size() == 1 ? "stream " : "streams ";
       for (std::size_t i = 0; i < ids.size(); ++i) {
         if (i != 0) {
           named += ", ";
         }
         named += std::to_string(ids[i]);
       }
       return named;
     },
     {.format = " (the sender's count for %s; the span received for the others)"}, {}},
    {"beyond_sent", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.beyondSent; },
     {.format = "beyond the sender's count: numbers outside it arrived, and sent spans them",
      .startsLine = true},
     {}},
    {"received", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.received; }, {}, {},
     {.stem = "received", .help = "Distinct numbers received (first copies)."}},
    {"lost", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.lost; },
     {.format = "lost: %" PRIu64, .startsLine = true}, {.format = " lost %" PRIu64},
     {.stem = "lost", .help = "Numbers sent and never received."}},
    {"loss_ratio", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return fractionOf(from.sequence.lost, from.sequence.sent); },
     {.format = " (%.3f%%)", .scale = 100}, {.format = " (%.3f%%)", .scale = 100},
     {.stem = "loss_ratio", .help = "Lost over sent."}},
    {"loss_periods", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.lossPeriods; },
     {.format = "loss periods: %" PRIu64, .startsLine = true}, {},
     {.stem = "loss_periods", .help = "Runs of consecutive lost numbers."}},
    {"mean_loss_period", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // 12 lost numbers in 3 periods give 4.0. Without a loss there are no periods, and
       // fractionOf answers 0 instead of dividing by 0.
       return fractionOf(from.sequence.lost, from.sequence.lossPeriods);
     },
     {.format = ", mean length %.1f"}, {},
     {.stem = "mean_loss_period", .help = "Lost over loss periods."}},
    {"longest_loss_period", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.longestLossPeriod; },
     {.format = ", longest %" PRIu64}, {},
     {.stem = "longest_loss_period", .help = "The longest run of consecutive lost numbers."}},
    {"reordered", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.reordered; },
     {.format = "reordered: %" PRIu64, .startsLine = true}, {.format = " reordered %" PRIu64},
     {.stem = "reordered", .help = "First copies that arrived below the next expected number."}},
    {"reordered_ratio", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // Reordered arrivals are first copies, so the whole is received and not sent. 50 of 2000
       // give 0.025, which the format's scale of 100 prints as 2.500%.
       return fractionOf(from.sequence.reordered, from.sequence.received);
     },
     {.format = " (%.3f%%)", .scale = 100}, {},
     {.stem = "reordered_ratio", .help = "Reordered over received."}},
    {"reordering_extent_at_least", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.extentAtLeast; },
     {.format = ", largest extent at least ", .otherwise = ", largest extent "}, {}},
    {"largest_reordering_extent", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.largestExtent; },
     {.format = "%" PRIu64}, {},
     {.stem = "largest_reordering_extent", .help = "The largest reordering extent (RFC 4737), in first copies."}},
    {"duplicates", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.duplicates; },
     {.format = "duplicates: %" PRIu64, .startsLine = true}, {.format = " duplicates %" PRIu64},
     {.stem = "duplicates", .help = "Copies beyond the first."}},
    {"duplicate_ratio", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // Duplicates are not part of received, which counts first copies, so this ratio can exceed
       // 1: three copies of every number give 2, printed as 200.000%.
       return fractionOf(from.sequence.duplicates, from.sequence.received);
     },
     {.format = " (%.3f%%)", .scale = 100}, {},
     {.stem = "duplicate_ratio", .help = "Duplicates over received."}},
    {"duplicates_other_send_time", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue {
       // A total with captures that lack this figure would add up too low, so it gives none, and
       // the lacking row names the gap. The test is for the total's line; a stream's line keeps
       // its own value.
       if (from.stream == nullptr && from.capture.lackingOtherSendTime != 0) {
         return {};
       }
       return from.sequence.otherSendTime;
     },
     {.format = ", %" PRIu64 " with another send time",
      .shown = [](const source& from) { return from.sequence.otherSendTime != 0; }},
     {},
     {.stem = "duplicates_other_send_time", .help = "Duplicates whose send time is not their first copy's."}},
    {"too_late", figureGroup::perStreamAndTotal,
     [](const source& from) -> figureValue { return from.sequence.tooLate; },
     {.format = "too late to tell: %" PRIu64 " (arrived more than 4128768 numbers behind the "
                "highest: neither received nor duplicates)",
      .startsLine = true, .shown = [](const source& from) { return from.sequence.tooLate != 0; }},
     {},
     {.stem = "too_late", .help = "Arrivals too far behind the highest number to tell from duplicates."}},
    {"delay_p50_us", figureGroup::perStreamOnly,
     [](const source& from) { return streamDelay(from, 0.50); }, {}, {.format = " delay p50 %" PRId64},
     {.stem = "delay_p50", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "50"}},
    {"delay_p99_us", figureGroup::perStreamOnly,
     [](const source& from) { return streamDelay(from, 0.99); }, {}, {.format = " p99 %" PRId64},
     {.stem = "delay_p99", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "99"}},
    {"delay_mean_us", figureGroup::perStreamOnly,
     [](const source& from) { return streamDelayStatistic(from, &delayHistogram::mean); }, {},
     {.format = " mean %.1f"},
     {.stem = "delay_mean", .unit = metricUnit::microseconds, .help = kMeanHelp}},
    {"delay_stddev_us", figureGroup::perStreamOnly,
     [](const source& from) { return streamDelayStatistic(from, &delayHistogram::standardDeviation); },
     {}, {.format = " sd %.1f us"},
     {.stem = "delay_stddev", .unit = metricUnit::microseconds, .help = kStddevHelp}},
    {"jitter_us", figureGroup::perStreamAndTotal,
     [](const source& from) {
       // For a stream without first copies in a capture with delay figures, jitterOf gives 0: the
       // value keeps that 0, while .shown leaves it out of the stream's line.
       return hasDelayFigures(from.capture) ? figureValue{jitterOf(from)} : figureValue{};
     },
     {}, {.format = " jitter %.1f us", .shown = streamHasDelays},
     {.stem = "jitter", .unit = metricUnit::microseconds, .help = "Interarrival jitter at the end (RFC 3550).", .streamsOnly = true}},
    {"hints", figureGroup::capture,
     [](const source& from) -> figureValue { return captureHints(from.capture); },
     {.format = "hint: %s", .startsLine = true}, {}},
    {"delay_left_out", figureGroup::capture,
     [](const source& from) { return reason(reasonWords(from.capture.delayLeftOut)); },
     {.format = "delay figures left out: %s", .startsLine = true}, {}},
    // A total's: the captures that add nothing to its delays for their column 2.
    // A total's figures that the states of older versions lack, as lines.
    {"lacking", figureGroup::total,
     [](const source& from) -> figureValue {
       // One line for each figure that some captures lack; with no gap the list is empty, which
       // formatValue turns into no text.
       std::vector<std::string> lines;
       const auto lack = [&](const char* key, uint64_t captures) {
         // captures is how many lack the figure: 2 for delays_over_an_hour gives
         // "delays_over_an_hour: 2 captures come from documents of an older state, which lack it".
         if (captures != 0) {
           lines.push_back(std::string(key) + ": " + std::to_string(captures) +
                           (captures == 1 ? " capture comes" : " captures come") +
                           " from documents of an older state, which lack it");
         }
       };
       // The names are the keys of the rows that withhold their value by the same counters, and
       // must change with them.
       lack("duplicates_other_send_time", from.capture.lackingOtherSendTime);
       lack("delays_over_an_hour", from.capture.lackingDelaysOverAnHour);
       return lines;
     },
     {.format = "left out of the total: %s", .startsLine = true}, {}},
    {"delay_left_out_captures", figureGroup::total,
     [](const source& from) -> figureValue { return from.capture.column2LeftOut; }, {}, {}},
    {"delay_left_out_files", figureGroup::total,
     [](const source& from) -> figureValue { return from.capture.column2LeftOutNames; }, {}, {}},
    {nullptr, figureGroup::total,
     [](const source& from) -> figureValue { return column2LeftOutWords(from.capture); },
     {.format = "delay figures leave out captures whose column 2 is no send time: %s",
      .startsLine = true,
      .shown = [](const source& from) { return from.capture.column2LeftOut != 0; }},
     {}},
    {"strays", figureGroup::capture,
     [](const source& from) -> figureValue { return from.capture.strays; },
     {.format = "strays: %" PRIu64, .startsLine = true,
      .shown = [](const source& from) {
        // The line goes on in the next row with words on the delay figures, so it makes sense
        // where there are such figures. The two .shown tests must stay alike, or half a sentence
        // would be printed.
        return from.capture.strays != 0 && hasDelayFigures(from.capture);
      }},
     {},
     {.stem = "strays", .help = "First copies whose send time lay more than an hour from their receive time, kept out of the delays."}},
    {"first_stray_line", figureGroup::capture,
     [](const source& from) { return lineOfFirst(from, from.capture.firstStrayLine); },
     {.format = " (column 2 more than an hour from the receive time, the first at line %" PRIu64
                "): kept out of the delay figures",
      .shown = [](const source& from) {
        return from.capture.strays != 0 && hasDelayFigures(from.capture);
      }},
     {}},
    {"delays_over_an_hour", figureGroup::capture,
     [](const source& from) -> figureValue {
       // As with duplicates_other_send_time, a total with captures that lack the count gives none
       // rather than a sum that is too low.
       if (from.capture.lackingDelaysOverAnHour != 0) {
         return {};
       }
       return from.capture.delaysOverAnHour;
     },
     {.format = "delays more than an hour away: %" PRIu64, .startsLine = true,
      .shown = [](const source& from) { return from.capture.delaysOverAnHour != 0; }},
     {},
     {.stem = "delays_over_an_hour", .help = "Delays more than an hour away, read as send times all the same."}},
    {"first_delay_over_an_hour_line", figureGroup::capture,
     [](const source& from) { return lineOfFirst(from, from.capture.firstDelayOverAnHourLine); },
     {.format = " (the first at line %" PRIu64 "), counted in the delay figures",
      .shown = [](const source& from) { return from.capture.delaysOverAnHour != 0; }},
     {}},
    {"min", figureGroup::delay,
     [](const source& from) -> figureValue { return from.capture.delays.min(); },
     {.format = "one-way delay us: min %" PRId64, .startsLine = true}, {},
     {.stem = "delay_min", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "0"}},
    {"p50", figureGroup::delay,
     [](const source& from) -> figureValue { return delayAt(from, 0.50); }, {.format = " p50 %" PRId64}, {},
     {.stem = "delay_p50", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "50"}},
    {"p90", figureGroup::delay,
     [](const source& from) -> figureValue { return delayAt(from, 0.90); }, {.format = " p90 %" PRId64}, {},
     {.stem = "delay_p90", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "90"}},
    {"p99", figureGroup::delay,
     [](const source& from) -> figureValue { return delayAt(from, 0.99); }, {.format = " p99 %" PRId64}, {},
     {.stem = "delay_p99", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "99"}},
    {"p99_9", figureGroup::delay,
     [](const source& from) -> figureValue { return delayAt(from, 0.999); },
     {.format = " p99.9 %" PRId64}, {},
     {.stem = "delay_p99_9", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "99.9"}},
    {"max", figureGroup::delay,
     [](const source& from) -> figureValue { return from.capture.delays.max(); },
     {.format = " max %" PRId64}, {},
     {.stem = "delay_max", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "100"}},
    {"mean", figureGroup::delay,
     [](const source& from) -> figureValue { return from.capture.delays.mean(); },
     {.format = "one-way delay mean us: %.1f", .startsLine = true}, {},
     {.stem = "delay_mean", .unit = metricUnit::microseconds, .help = kMeanHelp}},
    {"stddev", figureGroup::delay,
     [](const source& from) -> figureValue { return from.capture.delays.standardDeviation(); },
     {.format = ", standard deviation %.1f"}, {},
     {.stem = "delay_stddev", .unit = metricUnit::microseconds, .help = kStddevHelp}},
    // A datagram cannot arrive before it was sent: the clocks are apart.
    {nullptr, figureGroup::delay,
     [](const source& from) -> figureValue {
       // Goes through spread because -min overflows for the lowest int64_t, -2^63, which spread(0,
       // min) saturates to 2^63 - 1. A minimum of -250 gives 250. For a minimum of 0 or above the
       // value is 0 or below, and .shown hides the line.
       const int64_t min = from.capture.delays.min();
       return min < 0 ? spread(0, min) : -min;
     },
     {.format = "clocks: the receiver's is at least %" PRId64
                " us behind the sender's (a delay below 0)",
      .startsLine = true, .shown = [](const source& from) { return from.capture.delays.min() < 0; }},
     {}},
    {"pdv_p50", figureGroup::delayVariation,
     [](const source& from) -> figureValue {
       // Taking the minimum off removes a constant offset between the two clocks: a minimum of
       // -200 and a median of 300 give 500, as do 1000 and 1500.
       return spread(delayAt(from, 0.50), from.capture.delays.min());
     },
     {.format = "delay variation us: p50 %" PRId64, .startsLine = true}, {},
     {.stem = "delay_variation_p50", .unit = metricUnit::microseconds, .help = kVariationHelp, .family = "delay_variation_percentile", .label = "percentile", .labelValue = "50"}},
    {"pdv_p99", figureGroup::delayVariation,
     [](const source& from) -> figureValue {
       return spread(delayAt(from, 0.99), from.capture.delays.min());
     },
     {.format = " p99 %" PRId64}, {},
     {.stem = "delay_variation_p99", .unit = metricUnit::microseconds, .help = kVariationHelp, .family = "delay_variation_percentile", .label = "percentile", .labelValue = "99"}},
    {"jitter", figureGroup::delayVariation,
     [](const source& from) -> figureValue { return from.capture.jitterUs; },
     {.format = "jitter us: %.1f", .startsLine = true}, {},
     {.stem = "jitter", .unit = metricUnit::microseconds, .help = "Interarrival jitter at the end (RFC 3550): the largest stream's, or every record's in arrival order without sequence numbers."}},
    // A sweep's (--steps): the table of its steps, then its result.
    {"steps_file", figureGroup::sweep,
     [](const source& from) -> figureValue { return encodedName(sweepOf(from).file); },
     {}, {}},
    {nullptr, figureGroup::sweep,
     [](const source& from) -> figureValue {
       // Two forms of one name: steps_file above can be turned back by decodedName, while this one
       // has its control characters escaped as well because it stands in a line of text.
       return encodedNameAsText(encodedName(sweepOf(from).file));
     },
     {.format = "sweep steps: %s", .startsLine = true}, {}},
    {nullptr, figureGroup::sweep,
     [](const source&) -> figureValue { return std::string(kStepsHeader); },
     {.format = "%s", .startsLine = true}, {}},
    {"step", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.plan.number; }); },
     {.format = "%4" PRIu64, .startsLine = true}, {}},
    {"requested_rate_per_s", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.plan.requestedRate; }); },
     {.format = " %11.1f"}, {},
     {.stem = "requested_rate", .unit = metricUnit::perSecond, .help = "The step's rate asked of the sender (loadgen's summary)."}},
    {"sender_rate_per_s", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.plan.summaryRate; }); },
     {}, {},
     {.stem = "sender_rate", .unit = metricUnit::perSecond, .help = "The step's rate as the sender measured it (loadgen's summary)."}},
    {"rate_per_s", figureGroup::perStep,
     [](const source& from) { return from.step != nullptr ? optionalValue(from.step->sentRate) : figureValue{}; },
     {.format = " %11.1f", .otherwise = "           -"}, {},
     {.stem = "rate", .unit = metricUnit::perSecond, .help = "The step's rate sent, from the send times of each stream's lowest and highest numbers received in it, summed over its streams."}},
    {"receive_rate_per_s", figureGroup::perStep,
     [](const source& from) { return from.step != nullptr ? optionalValue(from.step->receivedRate) : figureValue{}; },
     {.format = " %11.1f", .otherwise = "           -"}, {},
     {.stem = "receive_rate", .unit = metricUnit::perSecond, .help = "Each stream's first copies in the step less one over the span of their receive times, summed over its streams."}},
    {"sent", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.plan.sent; }); },
     {.format = " %10" PRIu64}, {},
     {.stem = "sent", .help = "Datagrams the step sent (loadgen's summary)."}},
    {"received", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.received; }); },
     {}, {},
     {.stem = "received", .help = "Distinct numbers of the step's ranges received."}},
    {"lost", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.lost; }); },
     {.format = " %8" PRIu64}, {},
     {.stem = "lost", .help = "The step's count less the distinct numbers of its ranges received."}},
    {"loss_ratio", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.lossRatio; }); },
     {.format = " %6.3f%%", .scale = 100}, {},
     {.stem = "loss_ratio", .help = "The step's lost over its count."}},
    {"delay_p50_us", figureGroup::perStep,
     [](const source& from) { return stepDelay(from, 0.50); },
     {.format = " %7" PRId64, .otherwise = "       -"}, {},
     {.stem = "delay_p50", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "50"}},
    {"delay_p99_us", figureGroup::perStep,
     [](const source& from) { return stepDelay(from, 0.99); },
     {.format = " %7" PRId64, .otherwise = "       -"}, {},
     {.stem = "delay_p99", .unit = metricUnit::microseconds, .help = kPercentileHelp, .family = "delay_percentile", .label = "percentile", .labelValue = "99"}},
    {"fell_short", figureGroup::perStep,
     [](const source& from) {
       // Stays a bool under its key; the metric further down repeats the same test as 1 or 0.
       return ofStep(from, [](const stepFigures& s) { return stepFellShort(s); });
     },
     {}, {}},
    {"fell_short_by", figureGroup::perStep,
     [](const source& from) { return from.step != nullptr ? fellShortBy(*from.step) : figureValue{}; },
     {.format = "  SENDER FELL SHORT (%s)"}, {}},
    {nullptr, figureGroup::perStep,
     [](const source& from) {
       return ofStep(from, [](const stepFigures& s) {
         return uint64_t{stepFellShort(s) ? 1u : 0u};
       });
     },
     {}, {},
     {.stem = "fell_short", .help = "1 where the sender fell more than 1 % short of the step's rate asked (its summary says so, or its send times do), else 0."}},
    {"cut_short", figureGroup::perStep,
     [](const source& from) { return ofStep(from, [](const stepFigures& s) { return s.plan.cutShort; }); },
     {}, {}},
    {nullptr, figureGroup::perStep,
     [](const source&) -> figureValue { return std::string("CUT SHORT (Ctrl-C ended the sweep in it)"); },
     {.format = "  %s", .shown = [](const source& from) { return from.step != nullptr && from.step->plan.cutShort; }}, {}},
    {"result", figureGroup::sweep,
     [](const source& from) {
       // None without a result; the sweep_left_out row then says why.
       return sweepHasResult(from) ? figureValue{sweepResultLine(sweepOf(from))} : figureValue{};
     },
     {.format = "%s", .startsLine = true}, {}},
    {"limit", figureGroup::sweep,
     [](const source& from) -> figureValue {
       // limit describes a result, so without one there is no limit to name.
       if (!sweepHasResult(from)) {
         return {};
       }
       const sweepLimit limit = sweepOf(from).limit;
       return std::string(limit == sweepLimit::above   ? "above"
                          : limit == sweepLimit::below ? "below"
                                                       : "between");
     },
     {}, {}},
    {"result_step", figureGroup::sweep,
     [](const source& from) {
       // The null test stands for having a result: this row and the two after it give none
       // together when the sweep has none.
       const stepFigures* step = resultStepOf(from);
       return step != nullptr ? figureValue{step->plan.number} : figureValue{};
     },
     {}, {},
     {.stem = "sweep_result_step", .help = "The step of the sweep's result: the highest at or below which every step kept its loss within the bound (the lowest, when it did not)."}},
    {"result_rate_per_s", figureGroup::sweep,
     [](const source& from) {
       const stepFigures* step = resultStepOf(from);
       return step != nullptr ? figureValue{resultRate(*step)} : figureValue{};
     },
     {}, {},
     {.stem = "sweep_result_rate", .unit = metricUnit::perSecond, .help = "The rate sent of the sweep's result step: the highest rate without loss beyond the bound, where the limit lies between the steps."}},
    {"result_requested_rate_per_s", figureGroup::sweep,
     [](const source& from) {
       const stepFigures* step = resultStepOf(from);
       return step != nullptr ? figureValue{step->plan.requestedRate} : figureValue{};
     },
     {}, {},
     {.stem = "sweep_result_requested_rate", .unit = metricUnit::perSecond, .help = "The rate asked of the sweep's result step."}},
    {"next_requested_rate_per_s", figureGroup::sweep,
     [](const source& from) -> figureValue {
       // Between is taken to mean that a step follows the result's. The index resultStep + 1 below
       // is not checked, so whoever sets limit to between must leave resultStep short of the last
       // step.
       if (!sweepHasResult(from) || sweepOf(from).limit != sweepLimit::between) {
         return {};
       }
       // With steps asked at 1000, 2000 and 4000 per second and a resultStep of 1, this gives
       // 4000.
       return sweepOf(from).steps[sweepOf(from).resultStep + 1].plan.requestedRate;
     },
     {.format = "the limit lies between that step and the next, asked %.1f/s (a stepped search: "
                "no rate between them was sent)",
      .startsLine = true},
     {},
     {.stem = "sweep_next_requested_rate", .unit = metricUnit::perSecond, .help = "The rate asked of the step above the result, the first to lose beyond the bound: the limit lies below it."}},
    {"loss_bound", figureGroup::sweep,
     [](const source& from) -> figureValue { return sweepOf(from).lossBound; },
     {}, {},
     {.stem = "sweep_loss_bound", .help = "The loss ratio a step may keep and count as without loss (--loss-bound)."}},
    {"sender_fell_short", figureGroup::sweep,
     [](const source& from) -> figureValue {
       // A count of 0 is an answer here (no step fell short) and differs from none, which means
       // that the sweep has no result to judge.
       return sweepHasResult(from) ? figureValue{uint64_t{sweepOf(from).shortSteps.size()}}
                                   : figureValue{};
     },
     {}, {},
     {.stem = "sweep_sender_fell_short", .help = "Steps at or below the result where the sender fell short: then the sender, not the receiver, may have been the bottleneck."}},
    {"inside_steps", figureGroup::sweep,
     [](const source& from) -> figureValue { return sweepOf(from).inside; },
     {}, {},
     {.stem = "inside_steps", .help = "Records whose numbers lie in a step's ranges."}},
    {"outside_steps", figureGroup::sweep,
     [](const source& from) -> figureValue { return sweepOf(from).outside; },
     {.format = "outside the steps: %" PRIu64 " records whose numbers lie in no step's range (strays, "
                "another sender's datagrams, or a capture that is not of this sweep)",
      .startsLine = true, .shown = [](const source& from) { return sweepOf(from).outside != 0; }},
     {},
     {.stem = "outside_steps", .help = "Records whose numbers lie in no step's ranges: strays, another sender's, or a capture that is not of the sweep."}},
    {"sweep_left_out", figureGroup::sweep,
     [](const source& from) { return reason(sweepLeftOutWords(sweepOf(from))); },
     {.format = "SWEEP RESULT LEFT OUT: %s", .startsLine = true}, {}},
    {"steps_left_out", figureGroup::sweepTotal,
     [](const source& from) -> figureValue {
       // groupPresent admits this group when the count is not 0; the test here gives none to a
       // reader that goes straight to the row.
       const uint64_t n = from.capture.sweepsLeftOut;
       if (n == 0) {
         return {};
       }
       return std::to_string(n) + (n == 1 ? " capture's" : " captures'") +
              " steps: each capture's sweep is its own, in the capture's report";
     },
     {.format = "steps left out of the total: %s", .startsLine = true}, {}},
};

using row = timelineRow;

// Used for the "partial: ... s" suffix: a full row's length is the interval, so the suffix would
// say nothing new there.
bool partialRow(const row& r) {
  return r.partial;
}

// The order of the entries counts for the plot, as plotColumnOf numbers the columns that have a
// plotFormat by it: offset_s is 1, rate_per_s 2, lost 3 and middle_s 9. An entry with a plotFormat
// put in between shifts the numbers after it. The text table has an order of its own in
// textPosition, where offset_s comes before start_utc. Each conversion must match the type that
// read returns, as in the figures' table.
const timelineColumn kTimelineColumns[] = {
    {.key = "start_us",
     .read = [](const captureFigures&, const row& r) -> figureValue { return r.startUs; },
     .inFiles = true, .csvFormat = "%" PRIu64},
    {.key = "start_utc",
     .read = [](const captureFigures&, const row& r) -> figureValue { return isoTime(r.startUs); },
     .inFiles = true, .csvFormat = "%s",
     .textPosition = 2, .textHeader = "start (UTC)", .textWidth = -27, .textBefore = "  ",
     .textFormat = "%s"},
    {.key = "offset_s",
     .read = [](const captureFigures& c, const row& r) -> figureValue {
       return rowOffsetSeconds(c, r);
     },
     .inFiles = true, .csvFormat = "%.6f", .plotFormat = "%.6f",
     .textPosition = 1, .textHeader = "offset_s", .textWidth = 10, .textFormat = "%.3f"},
    {.key = "records",
     .read = [](const captureFigures&, const row& r) -> figureValue { return r.records; },
     .inFiles = true, .csvFormat = "%" PRIu64,
     .textPosition = 3, .textHeader = "records", .textWidth = 10, .textBefore = " ",
     .textFormat = "%" PRIu64,
     .metrics = {.stem = "records", .help = "Records received in the interval."}},
    {.key = "rate_per_s",
     .read = [](const captureFigures&, const row& r) { return optionalValue(rowRate(r)); },
     .inFiles = true, .csvFormat = "%.1f", .plotFormat = "%f",
     .textPosition = 4, .textHeader = "rate/s", .textWidth = 12, .textBefore = " ",
     .textFormat = "%.1f",
     .metrics = {.stem = "rate", .unit = metricUnit::perSecond, .help = "Records over the interval's length."}},
    {.key = "lost",
     .read = [](const captureFigures& c, const row& r) {
       // None and 0 differ: 0 says that nothing was lost in the interval, none that the capture
       // has no sequence figures.
       return hasSequenceFigures(c) ? figureValue{r.lost} : figureValue{};
     },
     .inFiles = true, .csvFormat = "%" PRIu64, .plotFormat = "%" PRIu64,
     .textPosition = 5, .textHeader = "lost", .textWidth = 8, .textBefore = " ",
     .textFormat = "%" PRIu64,
     .metrics = {.stem = "lost", .help = "Lost numbers that the streams passed in the interval."}},
    {.key = "reordered",
     .read = [](const captureFigures& c, const row& r) {
       return hasSequenceFigures(c) ? figureValue{r.reordered} : figureValue{};
     },
     .inFiles = true, .csvFormat = "%" PRIu64,
     .textPosition = 6, .textHeader = "reordered", .textWidth = 10, .textBefore = " ",
     .textFormat = "%" PRIu64,
     .metrics = {.stem = "reordered", .help = "First copies reordered in the interval."}},
    // The band the plot draws around p50 and p99.
    {.key = "delay_min_us",
     .read = [](const captureFigures& c, const row& r) {
       // Two levels of absence: the capture may have no delay figures, and an interval of one that
       // has them may have no delay of its own.
       return hasDelayFigures(c) ? optionalValue(r.delayMinUs) : figureValue{};
     },
     .plotFormat = "%" PRId64},
    {.key = "delay_p50_us",
     .read = [](const captureFigures& c, const row& r) {
       return hasDelayFigures(c) ? optionalValue(r.delayP50Us) : figureValue{};
     },
     .inFiles = true, .csvFormat = "%" PRId64, .plotFormat = "%" PRId64,
     .textPosition = 7, .textHeader = "p50_us", .textWidth = 9, .textBefore = " ",
     .textFormat = "%" PRId64,
     .metrics = {.stem = "delay_p50", .unit = metricUnit::microseconds, .help = "The interval's first copies' one-way delay at a percentile by nearest rank.", .family = "delay_percentile", .label = "percentile", .labelValue = "50"}},
    {.key = "delay_p99_us",
     .read = [](const captureFigures& c, const row& r) {
       return hasDelayFigures(c) ? optionalValue(r.delayP99Us) : figureValue{};
     },
     .inFiles = true, .csvFormat = "%" PRId64, .plotFormat = "%" PRId64,
     .textPosition = 8, .textHeader = "p99_us", .textWidth = 9, .textBefore = " ",
     .textFormat = "%" PRId64,
     .metrics = {.stem = "delay_p99", .unit = metricUnit::microseconds, .help = "The interval's first copies' one-way delay at a percentile by nearest rank.", .family = "delay_percentile", .label = "percentile", .labelValue = "99"}},
    {.key = "delay_max_us",
     .read = [](const captureFigures& c, const row& r) {
       return hasDelayFigures(c) ? optionalValue(r.delayMaxUs) : figureValue{};
     },
     .plotFormat = "%" PRId64},
    {.key = "length_s",
     .read = [](const captureFigures&, const row& r) -> figureValue { return rowLengthSeconds(r); },
     .inFiles = true, .csvFormat = "%.6f",
     .textSuffix = "  partial: %.6f s", .shownInRow = partialRow,
     .metrics = {.stem = "length", .unit = metricUnit::seconds, .help = "The interval's length: the interval, or less for the last, which ends at the last record."}},
    {.key = "partial",
     .read = [](const captureFigures&, const row& r) -> figureValue { return r.partial; },
     .inFiles = true, .csvFormat = "1", .plotFormat = "1"},
    // Where the plot draws a row: at the middle of its span.
    {.key = "middle_s",
     .read = [](const captureFigures& c, const row& r) -> figureValue {
       // A row from 11 s with a length of 1 s is drawn at 11.5 s, and a last row of 0.2 s from 12
       // s at 12.1 s: halving the row's own length keeps the point inside a partial row.
       return rowOffsetSeconds(c, r) + rowLengthSeconds(r) / 2;
     },
     .plotFormat = "%.6f"},
};
// clang-format on

}  // namespace

// The span refers to a static table and stays valid for the life of the program. Its order is the
// order in which the pieces of a text line must be joined.
std::span<const figure> captureFigureTable() {
  return kCaptureFigures;
}

std::span<const timelineColumn> timelineColumnTable() {
  return kTimelineColumns;
}

// Counts from 1 the columns that the plot's data has, so 0 is free to mean that the key is unknown
// or has no plotFormat: records gives 0, rate_per_s gives 2.
int plotColumnOf(const char* key) {
  int number = 0;
  for (const timelineColumn& column : kTimelineColumns) {
    if (column.plotFormat != nullptr) {
      ++number;
      // The string_view makes this compare the characters; two const char* compared with == would
      // compare addresses.
      if (std::string_view(column.key) == key) {
        return number;
      }
    }
  }
  return 0;
}

// A stream may have no entry, so callers must expect nullptr. The pointer leads into
// capture.streamDelays and must not outlive the capture or a change to that list.
const streamDelayFigures* delaysOfStream(const captureFigures& capture, uint32_t id) {
  for (const streamDelayFigures& stream : capture.streamDelays) {
    if (stream.id == id) {
      return &stream;
    }
  }
  return nullptr;
}

// sent counts as well as streams: where no stream is listed but a number of sent datagrams is
// known, there is still a loss to show. A reason in sequenceLeftOut overrules both.
bool hasSequenceFigures(const captureFigures& capture) {
  return !capture.sequenceLeftOut && (!capture.streams.empty() || capture.sequence.sent != 0);
}

// Speaks for the capture as a whole: a single stream or step of it may still have an empty
// histogram, so streamDelay and stepDelay test that themselves.
bool hasDelayFigures(const captureFigures& capture) {
  return capture.records != 0 && !capture.delayLeftOut;
}

// has_value is tested first, since reaching through an empty optional is undefined. A sweep
// without steps counts as absent.
bool hasSweepFigures(const captureFigures& capture) {
  return capture.sweep.has_value() && !capture.sweep->steps.empty();
}

// The gate for a group's rows, which lets reads go without tests of their own: the sweep's
// dereference capture.sweep, and the delay rows would give 0 for a capture without delays.
bool groupPresent(const captureFigures& capture, figureGroup group) {
  switch (group) {
    case figureGroup::sweep:
    case figureGroup::perStep:
      return hasSweepFigures(capture);
    case figureGroup::sweepTotal:
      return capture.sweepsLeftOut != 0;
    case figureGroup::capture:
    case figureGroup::total:  // a capture's figures have none of the total's to show
      return true;
    case figureGroup::perStreamAndTotal:
    case figureGroup::perStreamOnly:
      return hasSequenceFigures(capture);
    case figureGroup::delay:
    case figureGroup::delayVariation:
      return hasDelayFigures(capture);
  }
  return false;
}

// Nothing out of nothing counts as 0 and not as NaN, which would spoil a percentage. 3 of 200
// gives 0.015; turning it into percent is left to a row's scale of 100.
double fractionOf(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The difference is taken in whole microseconds and converted after, so that the rounding of two
// large timestamps does not enter it. It can be 0 or below when the receive clock stepped back,
// which meanRate checks.
double durationSeconds(const captureFigures& capture) {
  return static_cast<double>(signedDifference(capture.lastUs, capture.firstUs)) / 1e6;
}

std::optional<double> meanRate(const captureFigures& capture) {
  const double seconds = durationSeconds(capture);
  // A single record, or a clock that stepped back, leaves no span to divide by; none stands in
  // place of an infinite or negative rate.
  if (!(seconds > 0)) {
    return std::nullopt;
  }
  // n records enclose n - 1 gaps: 1001 records over 10 s make 100 per second. The test above
  // matters here too, as a span above 0 takes at least two records.
  return static_cast<double>(capture.records - 1) / seconds;
}

// Measured from the capture's first receive time and signed, so that a row starting before it gets
// a negative offset instead of a huge one.
double rowOffsetSeconds(const captureFigures& capture, const timelineRow& row) {
  return static_cast<double>(signedDifference(row.startUs, capture.firstUs)) / 1e6;
}

std::optional<double> rowRate(const timelineRow& row) {
  // A row of no length has no rate: the division would give infinity or NaN.
  if (row.lengthUs == 0) {
    return std::nullopt;
  }
  // Uses the row's own length, so that a partial row is not made to look slow: 50 records in
  // 250000 us give 200 per second.
  return static_cast<double>(row.records) * 1e6 / static_cast<double>(row.lengthUs);
}

double rowLengthSeconds(const timelineRow& row) {
  return static_cast<double>(row.lengthUs) / 1e6;
}
