#include "report_ndjson.h"

#include <nlohmann/json.hpp>

#include "name_encoding.h"
#include "report_figures.h"
#include "report_json_value.h"
#include "report_metrics.h"

namespace {

// In the order written: event, label and file first.
using json = nlohmann::ordered_json;

// A line's event, label and file, which every line starts with.
json lineOf(const char* event, const std::string& label, const std::string& file) {
  return {{"event", event}, {"label", encodedName(label)}, {"file", encodedName(file)}};
}

// The group's figures under their metrics names: the capture's (without the
// rows that are each stream's alone, whose names the capture's own rows
// take), or a stream's.
void addGroup(json& line, figureGroup group, const figureSource& from) {
  for (const figure& f : captureFigureTable()) {
    if (f.key != nullptr && f.group == group && std::string(f.key) != "stream" &&
        std::string(f.key) != "step" && (from.stream != nullptr || !f.metrics.streamsOnly)) {
      line[metricFieldName(f.key, f.metrics)] = figureJson<json>(f.read(from));
    }
  }
}

// One line: compact, every text UTF-8 by now (a stray byte becomes U+FFFD).
std::string text(const json& line) {
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string jsonLines(const std::vector<namedCapture>& captures, const std::string& label) {
  std::string out;
  for (const namedCapture& named : captures) {
    json capture = lineOf("capture", label, named.name);
    capture["error"] = named.error.empty() ? json(nullptr) : json(named.error);
    if (!named.error.empty()) {
      out += text(capture);
      continue;
    }
    const captureFigures& c = named.figures;
    const figureSource total{c, c.sequence, nullptr};
    capture["fingerprint"] = named.fingerprint;
    capture["interval_s"] =
        c.intervalUs != 0 ? json(static_cast<double>(c.intervalUs) / 1e6) : json(nullptr);
    for (const figureGroup group :
         {figureGroup::capture, figureGroup::perStreamAndTotal, figureGroup::delay,
          figureGroup::delayVariation, figureGroup::sweep}) {
      if (groupPresent(c, group)) {
        addGroup(capture, group, total);
      }
    }
    out += text(capture);
    if (groupPresent(c, figureGroup::perStreamAndTotal)) {
      for (const streamFigures& stream : c.streams) {
        const figureSource from{c, stream.figures, &stream, delaysOfStream(c, stream.id)};
        json line = lineOf("stream", label, named.name);
        line["stream"] = stream.id;
        addGroup(line, figureGroup::perStreamAndTotal, from);
        addGroup(line, figureGroup::perStreamOnly, from);
        out += text(line);
      }
    }
    if (groupPresent(c, figureGroup::perStep)) {
      for (const stepFigures& step : c.sweep->steps) {
        figureSource from{c, c.sequence, nullptr};
        from.step = &step;
        json line = lineOf("step", label, named.name);
        line["step"] = step.plan.number;
        addGroup(line, figureGroup::perStep, from);
        out += text(line);
      }
    }
    for (const timelineRow& row : c.timeline) {
      json line = lineOf("row", label, named.name);
      for (const timelineColumn& column : timelineColumnTable()) {
        if (column.inFiles) {
          line[metricFieldName(column.key, column.metrics)] = figureJson<json>(column.read(c, row));
        }
      }
      out += text(line);
    }
  }
  return out;
}
