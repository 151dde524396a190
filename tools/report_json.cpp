/*
 * Builds one indented JSON document from capture figures: some facts about the run, an entry for
 * each capture, and a total shaped by the same function as the entries. captureJson first settles
 * which groups of figures exist, then writes null for most of the absent ones, so that a missing
 * figure is not read as a zero. The functions share no state: each builds a value from its
 * arguments and hands it up to jsonReport, which serializes the whole at the end.
 */
#include "report_json.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Both arms are spelled as json because the conditional operator needs one common type.
json optionalNumber(const std::optional<int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

json optionalDouble(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json reason(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

// Ratios stay plain fractions here, where the text report prints percentages: 0.015 here is 1.500%
// there. The delay flag decides only whether jitter is a number or null.
json sequenceJson(const sequenceFigures& s, bool delay) {
  return {
      {"sent", s.sent},
      {"sent_from_sender", s.sentFromSender},
      {"beyond_sent", s.beyondSent},
      {"received", s.received},
      {"lost", s.lost},
      {"loss_ratio", fractionOf(s.lost, s.sent)},
      {"loss_periods", s.lossPeriods},
      {"mean_loss_period", fractionOf(s.lost, s.lossPeriods)},
      {"longest_loss_period", s.longestLossPeriod},
      {"reordered", s.reordered},
      {"reordered_ratio", fractionOf(s.reordered, s.received)},
      {"largest_reordering_extent", s.largestExtent},
      {"reordering_extent_at_least", s.extentAtLeast},
      {"duplicates", s.duplicates},
      {"duplicate_ratio", fractionOf(s.duplicates, s.received)},
      {"too_late", s.tooLate},
      {"jitter_us", delay ? json(s.jitterUs) : json(nullptr)},
  };
}

json captureJson(const captureFigures& c) {
  const bool any = c.records != 0;
  const bool sequence = hasSequenceFigures(c);
  // An empty noDelay alone is not enough: a capture without records has no delays to summarize
  // either.
  const bool delay = any && c.noDelay.empty();
  json report = {
      {"records", c.records},
      {"malformed_lines", c.malformed},
      {"incomplete", reason(c.incomplete)},
      {"first_receive_us", any ? json(c.firstUs) : json(nullptr)},
      {"first_receive_utc", any ? json(isoTime(c.firstUs)) : json(nullptr)},
      {"last_receive_us", any ? json(c.lastUs) : json(nullptr)},
      {"last_receive_utc", any ? json(isoTime(c.lastUs)) : json(nullptr)},
      {"duration_s", durationSeconds(c)},
      {"mean_rate_per_s", optionalDouble(meanRate(c))},
      {"receive_time_stepped_back", c.timeSteppedBack},
      {"loadgen_stream", sequence && delay},
      {"not_loadgen_reason", !c.noSequence.empty() ? reason(c.noSequence) : reason(c.noDelay)},
      {"sequence_left_out", reason(c.noSequence)},
      {"delay_left_out", reason(c.noDelay)},
      {"sequence", nullptr},
      {"delay_us", nullptr},
      {"delay_variation_us", nullptr},
  };
  // The "streams" key is added only here, so without sequence figures it is absent, while
  // "sequence" stays null.
  if (sequence) {
    report["sequence"] = sequenceJson(c.total, delay);
    json streams = json::array();
    for (const auto& [id, s, delays] : c.streams) {
      json stream = sequenceJson(s, delay);
      stream["stream"] = id;
      // A single stream can lack delays although the capture has them, so percentile is asked only
      // of a non-empty set.
      stream["delay_p50_us"] =
          delay && !delays.empty() ? json(delays.percentile(0.50)) : json(nullptr);
      stream["delay_p99_us"] =
          delay && !delays.empty() ? json(delays.percentile(0.99)) : json(nullptr);
      streams.push_back(std::move(stream));
    }
    report["streams"] = std::move(streams);
  }
  if (delay) {
    const delaySummary d = summarizeDelays(c.delays);
    report["delay_us"] = {
        {"min", d.min}, {"p50", d.p50},    {"p90", d.p90},
        {"p99", d.p99}, {"p99_9", d.p999}, {"max", d.max},
    };
    // Variation is the distance from the smallest delay: min 200, p50 250 and p99 900 give 50 and
    // 700. A constant offset between the two clocks cancels out in the subtraction.
    report["delay_variation_us"] = {
        {"pdv_p50", d.p50 - d.min},
        {"pdv_p99", d.p99 - d.min},
        {"jitter", c.total.jitterUs},
    };
  }
  // An interval of 0 leaves out both keys; a set interval without rows gives an empty array.
  if (c.intervalUs != 0) {
    json rows = json::array();
    for (const timelineRow& row : c.timeline) {
      rows.push_back({
          {"start_us", row.startUs},
          {"start_utc", isoTime(row.startUs)},
          {"offset_s", rowOffsetSeconds(c, row)},
          {"length_s", rowLengthSeconds(row)},
          {"partial", row.partial},
          {"records", row.records},
          {"rate_per_s", optionalDouble(rowRate(row))},
          {"lost", sequence ? json(row.lost) : json(nullptr)},
          {"reordered", sequence ? json(row.reordered) : json(nullptr)},
          {"delay_p50_us", delay ? optionalNumber(row.delayP50Us) : json(nullptr)},
          {"delay_p99_us", delay ? optionalNumber(row.delayP99Us) : json(nullptr)},
      });
    }
    report["interval_s"] = static_cast<double>(c.intervalUs) / 1e6;
    report["timeline"] = std::move(rows);
  }
  if (!c.timelineLeftOut.empty()) {
    report["timeline_left_out"] = c.timelineLeftOut;
  }
  return report;
}

}  // namespace

bool jsonReportAvailable() {
  return true;
}

std::string jsonReport(const std::vector<namedCapture>& captures, const captureFigures& total,
                       const reportContext& context) {
  // The default json type sorts object keys, so the output order is alphabetical, not the order
  // written here.
  json document = {
      {"tool", "capture-report"},
      {"version", context.version},
      {"command_line", context.commandLine},
      {"generated_utc", context.generatedUtc},
      {"captures", json::array()},
      {"total", captureJson(total)},
  };
  for (const namedCapture& named : captures) {
    // A capture with an error carries just its name and the error; its figures are not read.
    json capture = named.error.empty() ? captureJson(named.figures) : json::object();
    capture["file"] = named.name;
    capture["error"] = named.error.empty() ? json(nullptr) : json(named.error);
    document["captures"].push_back(std::move(capture));
  }
  // A file name need not be UTF-8: its stray bytes become U+FFFD, not an exception.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
