#include "report_influx.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "name_encoding.h"
#include "report_figures.h"
#include "report_metrics.h"
#include "wall_clock.h"

namespace {

// A tag value or key of the line protocol: comma, equals sign and space
// after a backslash.
std::string tagText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // A backslash is not escaped here, so the text must not end in one: it would escape the comma
    // or space that follows the tag. influxName sees to that for labels.
    if (c == ',' || c == '=' || c == ' ')
      escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A field's string: in double quotes, a double quote and a backslash after a
// backslash.
std::string stringField(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A field of the point, as ",key=value" (the first without its comma);
// nothing for a figure that is not there or has no value the protocol holds.
struct fieldWriter {
  std::string fields;
  // The first error only; later adds neither clear nor replace it.
  std::string error;

  void add(const std::string& key, const figureValue& value) {
    std::string text;
    std::visit(
        [&](const auto& v) {
          using type = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<type, uint64_t>) {
            // The i suffix marks a signed 64-bit integer, so 2^63 - 1 is the largest count that
            // can be written.
            if (v > static_cast<uint64_t>(INT64_MAX)) {
              if (error.empty()) {
                error = key + " is " + std::to_string(v) +
                        ", past the largest integer InfluxDB keeps (2^63 - 1)";
              }
              // Leaves the lambda only: text stays empty, so this field is skipped and the caller
              // learns of it from error.
              return;
            }
            text = std::to_string(v) + "i";
          } else if constexpr (std::is_same_v<type, int64_t>) {
            text = std::to_string(v) + "i";
          } else if constexpr (std::is_same_v<type, double>) {
            // NaN and infinity have no form in the protocol, so text stays empty and the field is
            // left out.
            if (std::isfinite(v))
              text = shortestText(v);
          } else if constexpr (std::is_same_v<type, bool>) {
            text = v ? "true" : "false";
          } else if constexpr (std::is_same_v<type, std::string>) {
            text = stringField(v);
          }
          // none, and texts (the hints) are no field.
        },
        value);
    // An empty string value is still written, since stringField gives it two quotes; empty text
    // means there is no value.
    if (!text.empty()) {
      if (!fields.empty())
        fields += ',';
      fields += key;
      fields += '=';
      fields += text;
    }
  }
};

// The group's figures as fields: the capture's (without the rows that are
// each stream's alone), or a stream's.
void addGroup(fieldWriter& out, figureGroup group, const figureSource& from) {
  for (const figure& f : captureFigureTable()) {
    if (f.key != nullptr && f.group == group && std::string(f.key) != "stream" &&
        std::string(f.key) != "step" && (from.stream != nullptr || !f.metrics.streamsOnly)) {
      out.add(metricFieldName(f.key, f.metrics), f.read(from));
    }
  }
}

std::string point(const char* measurement, const std::string& tags, const std::string& fields,
                  int64_t atUs) {
  return std::string(measurement) + "," + tags + " " + fields + " " + std::to_string(atUs) + "\n";
}

// The time of a capture's own point and its streams': its first receive time;
// for a capture without records, which has none, the time its file was last
// written (the receiver writes it as the capture ends), or the time of the
// report for standard input or a file that cannot be asked. Never the write's
// time, which would put an outage wherever the lines happened to be sent.
int64_t captureTimeUs(const namedCapture& named) {
  if (named.figures.records != 0) {
    return static_cast<int64_t>(named.figures.firstUs);
  }
  struct stat file {};
  if (named.name != "-" && stat(named.name.c_str(), &file) == 0) {
    return toMicroseconds(file.st_mtim);
  }
  return wallClockMicroseconds();
}

}  // namespace

std::string influxName(const std::string& name) {
  const std::string encoded = encodedName(name);
  if (encoded.empty()) {
    return "\\0";
  }
  std::string text;
  for (const char c : encoded) {
    text += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  // The empty case has returned above, so back() has a character to read.
  if (text.back() == '\\') {
    text += "\\_";
  }
  return text;
}

std::string influxLines(const std::vector<namedCapture>& captures, const std::string& label,
                        std::string& error) {
  const std::vector<const namedCapture*> read = onlyCaptureOfLabel(
      captures, "influx", influxName(label), "would overwrite each other's rows", error);
  if (!error.empty()) {
    return "";
  }
  std::string tags = "capture=";
  tags += tagText(influxName(label));
  std::string out;
  for (const namedCapture* named : read) {
    const captureFigures& c = named->figures;
    const figureSource total{c, c.sequence, nullptr};
    fieldWriter capture;
    capture.add("file", std::string(influxName(named->name)));
    if (!named->fingerprint.empty())
      capture.add("fingerprint", named->fingerprint);
    if (c.intervalUs != 0)
      capture.add("interval_s", static_cast<double>(c.intervalUs) / 1e6);
    for (const figureGroup group :
         {figureGroup::capture, figureGroup::perStreamAndTotal, figureGroup::delay,
          figureGroup::delayVariation, figureGroup::sweep}) {
      if (groupPresent(c, group)) {
        addGroup(capture, group, total);
      }
    }
    if (!capture.error.empty()) {
      error = capture.error;
      return "";
    }
    const int64_t atUs = captureTimeUs(*named);
    out += point("udp_capture", tags, capture.fields, atUs);
    if (groupPresent(c, figureGroup::perStreamAndTotal)) {
      for (const streamFigures& stream : c.streams) {
        const figureSource from{c, stream.figures, &stream, delaysOfStream(c, stream.id)};
        fieldWriter fields;
        addGroup(fields, figureGroup::perStreamAndTotal, from);
        addGroup(fields, figureGroup::perStreamOnly, from);
        if (!fields.error.empty()) {
          error = fields.error;
          return "";
        }
        out += point("udp_capture_stream", tags + ",stream=" + std::to_string(stream.id),
                     fields.fields, atUs);
      }
    }
    // A sweep's steps, a point each at the capture's time, told apart by
    // their number.
    if (groupPresent(c, figureGroup::perStep)) {
      for (const stepFigures& step : c.sweep->steps) {
        figureSource from{c, c.sequence, nullptr};
        from.step = &step;
        fieldWriter fields;
        addGroup(fields, figureGroup::perStep, from);
        if (!fields.error.empty()) {
          error = fields.error;
          return "";
        }
        out += point("udp_capture_step", tags + ",step=" + std::to_string(step.plan.number),
                     fields.fields, atUs);
      }
    }
    for (const timelineRow& row : c.timeline) {
      fieldWriter fields;
      for (const timelineColumn& column : timelineColumnTable()) {
        if (column.inFiles)
          fields.add(metricFieldName(column.key, column.metrics), column.read(c, row));
      }
      if (!fields.error.empty()) {
        error = fields.error;
        return "";
      }
      out += point("udp_capture_interval", tags, fields.fields, static_cast<int64_t>(row.startUs));
    }
  }
  return out;
}
