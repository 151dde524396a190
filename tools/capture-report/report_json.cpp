/*
 * Builds the JSON document as a tree in memory and turns it into text in one go. jsonReport makes
 * the outer object, with an entry for each capture and one for the total; both come from
 * captureJson, which fills its objects group by group from the figure tables through addFigures.
 * What differs between a capture, a stream and a step is the figureSource handed to the rows' read
 * functions.
 */
#include "report_json.h"

#include <nlohmann/json.hpp>

#include "capture_state.h"
#include "name_encoding.h"
#include "report_figures.h"
#include "report_json_total.h"
#include "report_json_value.h"
#include "report_reasons.h"

namespace {

using nlohmann::json;

// The figures of a group that the JSON document keeps apart, from one source.
void addFigures(json& object, figureGroup group, const figureSource& from) {
  // Rows without a key are lines of the text alone. nlohmann::json sorts an object's keys, so the
  // table's order does not reach the document.
  for (const figure& f : captureFigureTable()) {
    if (f.key != nullptr && f.group == group) {
      object[f.key] = figureJson(f.read(from));
    }
  }
}

json captureJson(const captureFigures& c, bool timelineShown, bool ofTotal = false) {
  const figureSource total{c, c.sequence, nullptr};
  json report = json::object();
  addFigures(report, figureGroup::capture, total);
  if (ofTotal) {
    addFigures(report, figureGroup::total, total);
    if (groupPresent(c, figureGroup::sweepTotal)) {
      addFigures(report, figureGroup::sweepTotal, total);
    }
  }
  // Set first and replaced below where the group is present, so that a reader finds these keys in
  // each capture that was read, null or empty when there is nothing to show.
  report["sequence"] = nullptr;
  report["streams"] = json::array();  // empty without stream figures, never missing
  report["delay_us"] = nullptr;
  report["delay_variation_us"] = nullptr;
  if (groupPresent(c, figureGroup::perStreamAndTotal)) {
    report["sequence"] = json::object();
    addFigures(report["sequence"], figureGroup::perStreamAndTotal, total);
    json streams = json::array();
    for (const streamFigures& stream : c.streams) {
      // The stream's own sequence figures take the place of the capture's here, so the same
      // perStreamAndTotal rows serve both objects.
      const figureSource from{c, stream.figures, &stream, delaysOfStream(c, stream.id)};
      json object = json::object();
      addFigures(object, figureGroup::perStreamAndTotal, from);
      addFigures(object, figureGroup::perStreamOnly, from);
      streams.push_back(std::move(object));
    }
    report["streams"] = std::move(streams);
  }
  // One test covers both objects: the delay variation is written whenever the delay group is
  // present.
  if (groupPresent(c, figureGroup::delay)) {
    report["delay_us"] = json::object();
    addFigures(report["delay_us"], figureGroup::delay, total);
    report["delay_variation_us"] = json::object();
    addFigures(report["delay_variation_us"], figureGroup::delayVariation, total);
  }
  // A sweep's (--steps): its result and its steps, only where it was asked for.
  if (groupPresent(c, figureGroup::sweep)) {
    // Unlike the sequence and the delays, "sweep" and "steps" are missing altogether, not null,
    // for a capture without a sweep.
    report["sweep"] = json::object();
    addFigures(report["sweep"], figureGroup::sweep, total);
    json steps = json::array();
    for (const stepFigures& step : c.sweep->steps) {
      figureSource from{c, c.sequence, nullptr};
      from.step = &step;
      json object = json::object();
      addFigures(object, figureGroup::perStep, from);
      steps.push_back(std::move(object));
    }
    report["steps"] = std::move(steps);
  }
  // The interval is kept in microseconds and written in seconds: 250000 becomes 0.25. With an
  // interval set but no rows, "timeline" is an empty array.
  if (timelineShown && c.intervalUs != 0) {
    json rows = json::array();
    for (const timelineRow& row : c.timeline) {
      json object = json::object();
      for (const timelineColumn& column : timelineColumnTable()) {
        if (column.inFiles) {
          object[column.key] = figureJson(column.read(c, row));
        }
      }
      rows.push_back(std::move(object));
    }
    report["interval_s"] = static_cast<double>(c.intervalUs) / 1e6;
    report["timeline"] = std::move(rows);
  }
  if (c.timelineLeftOut) {
    report["timeline_left_out"] = reasonWords(c.timelineLeftOut);
  }
  return report;
}

}  // namespace

nlohmann::json totalJson(const captureFigures& total) {
  // No timeline, but with the total's own figures added.
  json figures = captureJson(total, false, true);
  // The total is of the captures, not of any stream.
  figures["streams"] = json::array();
  return figures;
}

bool jsonReportAvailable() {
  return true;
}

std::string jsonReport(const std::vector<namedCapture>& captures, const captureFigures& total,
                       const reportContext& context) {
  json document = {
      {"tool", "capture-report"},
      {"version", context.version},
      {"command_line", context.commandLine},
      {"generated_utc", context.generatedUtc},
      {"captures", json::array()},
      {"total", totalJson(total)},
  };
  // Counts the captures that were read, not the entries: of three captures with one failed,
  // "captures" holds three and "capture_count" is 2.
  std::size_t read = 0;
  for (const namedCapture& named : captures) {
    // A capture that failed starts from an empty object and ends up with its file, label and error
    // alone, so its figures cannot be mistaken for zeros.
    json capture =
        named.error.empty() ? captureJson(named.figures, context.timelineShown) : json::object();
    // Names need not be UTF-8: encoded, so that distinct names stay distinct.
    capture["file"] = encodedName(named.name);
    capture["label"] = encodedName(context.label);
    capture["error"] = named.error.empty() ? json(nullptr) : json(named.error);
    if (named.error.empty()) {
      capture["fingerprint"] = named.fingerprint;
      capture["state"] = stateJson(named.figures, context.settings);
      ++read;
    }
    document["captures"].push_back(std::move(capture));
  }
  document["capture_count"] = read;
  // Every text is UTF-8 by now; a stray byte from elsewhere becomes U+FFFD, not an exception.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
