#include "report_prometheus.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <variant>

#include "name_encoding.h"
#include "report_figures.h"
#include "report_metrics.h"

namespace {

constexpr const char* kPrefix = "udp_capture_";

// A label value as the format writes it: the name encoded (names that are
// not UTF-8 stay distinct), then backslash, double quote and line feed
// escaped, so that no name can end the value or add a series.
std::string labelValue(const std::string& name) {
  std::string value;
  for (const char c : encodedName(name)) {
    // These two keep their own character behind a backslash, so a"b becomes a\"b. A line feed
    // cannot be kept that way, since a raw one would end the sample's line, and turns into a
    // backslash and the letter n.
    if (c == '\\' || c == '"') {
      value += '\\';
      value += c;
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace

std::string prometheusNumber(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return shortestText(value);
}

namespace {

std::string number(double value) {
  return prometheusNumber(value);
}

// Counts have an overload of their own so that they are written with all their digits: through
// double they would be exact only up to 2^53.
std::string number(uint64_t value) {
  return std::to_string(value);
}

// A figure's value in the unit its family carries (seconds for a time), or
// none for a figure that is not there or no number.
std::optional<std::string> metricValue(const figureValue& value, metricUnit unit) {
  // Divided, not multiplied by 1e-6: the nearest double to the quotient.
  const double divisor =
      unit == metricUnit::microseconds || unit == metricUnit::timestampMicroseconds ? 1e6 : 1.0;
  if (const auto* u = std::get_if<uint64_t>(&value)) {
    return divisor == 1.0 ? number(*u) : number(static_cast<double>(*u) / divisor);
  }
  if (const auto* i = std::get_if<int64_t>(&value)) {
    return number(static_cast<double>(*i) / divisor);
  }
  if (const auto* d = std::get_if<double>(&value)) {
    return number(*d / divisor);
  }
  return std::nullopt;
}

// A family's name in this format: the stem and the suffix of its unit.
std::string familyName(const std::string& prefix, const metric& m) {
  const char* suffix = m.unit == metricUnit::microseconds || m.unit == metricUnit::seconds
                           ? "_seconds"
                       : m.unit == metricUnit::perSecond             ? "_per_second"
                       : m.unit == metricUnit::timestampMicroseconds ? "_timestamp_seconds"
                                                                     : "";
  return std::string(kPrefix) + prefix + (m.family != nullptr ? m.family : m.stem) + suffix;
}

// The families of an exposition as their rows fill them, each once and in
// the order of its first row, with a sample's timestamp where there is one.
struct sample {
  std::string labels;
  // Held as text so that counts and doubles fit one list without a count being rounded.
  std::string value;
};
struct familySamples {
  std::string name;
  const char* help;
  std::vector<sample> samples;
};
struct exposition {
  std::vector<familySamples> families;

  // The row's sample, under labels, for the family its metric names.
  void add(const std::string& prefix, const metric& m, const figureValue& value,
           const std::string& labels, const std::string& timestamp = "") {
    const std::optional<std::string> text = metricValue(value, m.unit);
    if (m.stem == nullptr || !text) {
      return;
    }
    const std::string name = familyName(prefix, m);
    auto at = std::find_if(families.begin(), families.end(),
                           [&](const familySamples& f) { return f.name == name; });
    if (at == families.end()) {
      at = families.insert(families.end(), {name, m.help, {}});
    }
    const std::string labelled =
        m.label != nullptr ? labels + "," + m.label + "=\"" + m.labelValue + "\"" : labels;
    at->samples.push_back({labelled, *text + timestamp});
  }
  // Writes the families as gauges: the exposition's, or a timeline's (its
  // HELP after its TYPE).
  void write(std::string& out, bool timeline) const {
    for (const familySamples& f : families) {
      const std::string help = "# HELP " + f.name + " " + f.help + "\n";
      const std::string type = "# TYPE " + f.name + " gauge\n";
      out += timeline ? type + help : help + type;
      for (const sample& s : f.samples) {
        out += f.name + "{" + s.labels + "} " + s.value + "\n";
      }
    }
  }
};

// A histogram family's samples: each bound's count of the delays at or below
// it (shift µs added to each bound), +Inf, the sum and the count.
void histogram(std::string& out, const std::string& name, const char* help,
               const std::vector<std::pair<std::string, const delayHistogram*>>& series,
               const std::function<int64_t(const delayHistogram&)>& shiftOf,
               const std::function<double(const delayHistogram&)>& sumOf) {
  if (series.empty()) {
    return;
  }
  const std::string full = std::string(kPrefix) + name;
  out += "# HELP " + full + " " + help + "\n";
  out += "# TYPE " + full + " histogram\n";
  for (const auto& [labels, delays] : series) {
    const std::vector<std::pair<int64_t, uint64_t>> buckets = delays->buckets();
    // The shift and sumOf have to agree: whatever is taken off each delay for the buckets must
    // also be off the sum, or _sum and the buckets would describe different values.
    const int64_t shift = shiftOf(*delays);
    // Both carry over from bound to bound, so a bucket is added once and the counts are
    // cumulative, as the format wants. This needs buckets and bounds in ascending order. With
    // shift 1 and delays of 1, 3 and 4 µs in buckets of their own, the values are 0, 2 and 3, and
    // the bounds of 1, 2 and 5 µs count 1, 2 and 3.
    std::size_t next = 0;
    uint64_t below = 0;
    for (const double bound : prometheusDelayBounds()) {
      const double boundUs = bound * 1e6;
      // The small slack is for the bound, a floating-point product that can land a hair below the
      // whole number of microseconds it means; without it a delay equal to a small bound could
      // slip into the next one.
      while (next < buckets.size() &&
             static_cast<double>(delayHistogram::delayOfBucket(buckets[next].first) - shift) <=
                 boundUs + 1e-9) {
        below += buckets[next++].second;
      }
      char le[32];
      // Six significant digits hide the rounding that repeated multiplication leaves in the
      // bounds, so le reads 5e-06 or 500. The text is part of the series' identity and must stay
      // the same between reports.
      std::snprintf(le, sizeof le, "%g", bound);
      out += full + "_bucket{" + labels + ",le=\"" + le + "\"} " + number(below) + "\n";
    }
    // Taken from the full count, not from below, so that delays past the last bound are included
    // and the +Inf bucket equals _count.
    out += full + "_bucket{" + labels + ",le=\"+Inf\"} " + number(delays->count()) + "\n";
    out += full + "_sum{" + labels + "} " + number(sumOf(*delays)) + "\n";
    out += full + "_count{" + labels + "} " + number(delays->count()) + "\n";
  }
}

// The sum of the delays less the minimum, in seconds, from the exact sums.
double variationSumSeconds(const delayHistogram& delays) {
  const exactSums& sums = delays.sums();
  // Subtracting in 128-bit integers keeps the product from overflowing 64 bits and avoids the
  // digits lost when two large, nearly equal doubles are subtracted. Delays of 10, 12 and 17 µs
  // give 39 - 10 * 3 = 9 µs, written as 9e-06 s.
  const int128 shifted =
      sums.sum - static_cast<int128>(delays.min()) * static_cast<int128>(delays.count());
  return static_cast<double>(static_cast<long double>(shifted) / 1e6L);
}

double delaySumSeconds(const delayHistogram& delays) {
  return static_cast<double>(static_cast<long double>(delays.sums().sum) / 1e6L);
}

// The delays as histograms: the delay variation always, the one-way delay
// when no delay is below 0 (a bound cannot be below 0).
void writeDelayHistograms(std::string& out, const captureFigures& c, const std::string& capture) {
  if (!hasDelayFigures(c)) {
    return;
  }
  const delayHistogram& d = c.delays;
  const std::vector<std::pair<std::string, const delayHistogram*>> series = {{capture, &d}};
  histogram(
      out, "delay_variation_seconds",
      "Each first copy's one-way delay less the capture's minimum. Bounds above "
      "1.048576 s are not exact: they cut the delays' 1024 sub-buckets.",
      series, [](const delayHistogram& h) { return h.min(); }, variationSumSeconds);
  if (d.min() >= 0) {
    histogram(
        out, "delay_seconds",
        "One-way delay of first copies, when none is below 0. Bounds above 1.048576 s are not "
        "exact: they cut the delays' 1024 sub-buckets.",
        series, [](const delayHistogram&) { return int64_t{0}; }, delaySumSeconds);
  }
}

}  // namespace

std::string openMetricsTimeline(const std::vector<namedCapture>& captures, const std::string& label,
                                std::string& error) {
  const std::vector<const namedCapture*> read =
      onlyCaptureOfLabel(captures, "openmetrics", labelValue(label), "would be one series", error);
  if (!error.empty()) {
    return "";
  }
  const std::string capture = "capture=\"" + labelValue(label) + "\"";
  exposition timeline;
  for (const timelineColumn& column : timelineColumnTable()) {
    for (const namedCapture* named : read) {
      for (const timelineRow& row : named->figures.timeline) {
        // Seconds to the millisecond: an interval of 1 ms or more keeps
        // every row's timestamp apart.
        char at[32];
        std::snprintf(at, sizeof at, " %" PRIu64 ".%03" PRIu64, row.startUs / 1'000'000,
                      row.startUs / 1000 % 1000);
        timeline.add("interval_", column.metrics, column.read(named->figures, row), capture, at);
      }
    }
  }
  std::string out;
  timeline.write(out, true);
  return out + "# EOF\n";
}

std::vector<double> prometheusDelayBounds() {
  std::vector<double> bounds;
  double power = 1e-6;
  // Nine decades from 1e-6 to 1e2 with three steps each make 27 bounds, the last 5 * 100 = 500.
  // They come out ascending, which the walk in histogram depends on.
  for (int decade = 0; decade < 9; ++decade, power *= 10) {
    for (const double step : {1.0, 2.0, 5.0}) {
      bounds.push_back(step * power);
    }
  }
  return bounds;
}

std::string prometheusExposition(const std::vector<namedCapture>& captures,
                                 const std::string& label, std::string& error) {
  const std::vector<const namedCapture*> read =
      onlyCaptureOfLabel(captures, "prometheus", labelValue(label), "would be one series", error);
  if (!error.empty()) {
    return "";
  }
  const std::string capture = "capture=\"" + labelValue(label) + "\"";
  std::string out;
  for (const namedCapture* named : read) {
    const captureFigures& c = named->figures;
    exposition figures;
    // The capture's families, never labelled by stream, then each stream's,
    // always: no sum() over a family counts a datagram twice.
    const figureSource total{c, c.sequence, nullptr};
    for (const figure& f : captureFigureTable()) {
      if (f.group != figureGroup::perStreamOnly && f.group != figureGroup::total &&
          f.group != figureGroup::perStep && f.group != figureGroup::sweepTotal &&
          !f.metrics.streamsOnly && groupPresent(c, f.group)) {
        figures.add("", f.metrics, f.read(total), capture);
      }
    }
    for (const streamFigures& stream : groupPresent(c, figureGroup::perStreamAndTotal)
                                           ? c.streams
                                           : std::vector<streamFigures>{}) {
      const figureSource from{c, stream.figures, &stream, delaysOfStream(c, stream.id)};
      for (const figure& f : captureFigureTable()) {
        if (f.group == figureGroup::perStreamAndTotal || f.group == figureGroup::perStreamOnly) {
          figures.add("stream_", f.metrics, f.read(from),
                      capture + ",stream=\"" + std::to_string(stream.id) + "\"");
        }
      }
    }
    // A sweep's steps, in families of their own told apart by a step label.
    const std::vector<stepFigures> none;
    for (const stepFigures& step : groupPresent(c, figureGroup::perStep) ? c.sweep->steps : none) {
      figureSource from{c, c.sequence, nullptr};
      from.step = &step;
      for (const figure& f : captureFigureTable()) {
        if (f.group == figureGroup::perStep) {
          figures.add("step_", f.metrics, f.read(from),
                      capture + ",step=\"" + std::to_string(step.plan.number) + "\"");
        }
      }
    }
    figures.write(out, false);
    writeDelayHistograms(out, c, capture);
  }
  return out;
}
