#include "report_prometheus.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "name_encoding.h"
#include "report_figures.h"

namespace {

constexpr const char* kPrefix = "udp_capture_";

// A label value as the format writes it: the name encoded (names that are
// not UTF-8 stay distinct), then backslash, double quote and line feed
// escaped, so that no name can end the value or add a series.
std::string labelValue(const std::string& name) {
  std::string value;
  for (const char c : encodedName(name)) {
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

std::string number(double value) {
  return shortestText(value);
}

std::string number(uint64_t value) {
  return std::to_string(value);
}

// One series of a family: its labels (already written, without braces) and
// its value.
struct sample {
  std::string labels;
  std::string value;
};

// Writes a family: its HELP and TYPE, then its samples.
void family(std::string& out, const std::string& name, const char* type, const char* help,
            const std::vector<sample>& samples) {
  if (samples.empty()) {
    return;
  }
  out += "# HELP " + std::string(kPrefix) + name + " " + help + "\n";
  out += "# TYPE " + std::string(kPrefix) + name + " " + type + "\n";
  for (const sample& s : samples) {
    out += std::string(kPrefix) + name + "{" + s.labels + "} " + s.value + "\n";
  }
}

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
    const int64_t shift = shiftOf(*delays);
    std::size_t next = 0;
    uint64_t below = 0;
    for (const double bound : prometheusDelayBounds()) {
      const double boundUs = bound * 1e6;
      while (next < buckets.size() &&
             static_cast<double>(delayHistogram::delayOfBucket(buckets[next].first) - shift) <=
                 boundUs + 1e-9) {
        below += buckets[next++].second;
      }
      char le[32];
      std::snprintf(le, sizeof le, "%g", bound);
      out += full + "_bucket{" + labels + ",le=\"" + le + "\"} " + number(below) + "\n";
    }
    out += full + "_bucket{" + labels + ",le=\"+Inf\"} " + number(delays->count()) + "\n";
    out += full + "_sum{" + labels + "} " + number(sumOf(*delays)) + "\n";
    out += full + "_count{" + labels + "} " + number(delays->count()) + "\n";
  }
}

// The sum of the delays less the minimum, in seconds, from the exact sums.
double variationSumSeconds(const delayHistogram& delays) {
  const exactSums& sums = delays.sums();
  const int128 shifted =
      sums.sum - static_cast<int128>(delays.min()) * static_cast<int128>(delays.count());
  return static_cast<double>(static_cast<long double>(shifted) / 1e6L);
}

double delaySumSeconds(const delayHistogram& delays) {
  return static_cast<double>(static_cast<long double>(delays.sums().sum) / 1e6L);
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
  struct column {
    const char* name;
    const char* help;
    std::function<std::optional<double>(const timelineRow&)> value;
  };
  const auto count = [](uint64_t n) { return std::optional<double>(static_cast<double>(n)); };
  const auto delay = [](const std::optional<int64_t>& us) {
    return us ? std::optional<double>(static_cast<double>(*us) / 1e6) : std::nullopt;
  };
  const column columns[] = {
      {"interval_records", "Records received in the interval.",
       [&](const timelineRow& r) { return count(r.records); }},
      {"interval_rate_datagrams_per_second", "Records over the interval's length.",
       [](const timelineRow& r) { return rowRate(r); }},
      {"interval_length_seconds",
       "The interval's length: the interval, or less for the last, which ends at the last record.",
       [](const timelineRow& r) { return std::optional<double>(rowLengthSeconds(r)); }},
      {"interval_lost_datagrams", "Lost numbers that the streams passed in the interval.",
       [&](const timelineRow& r) { return count(r.lost); }},
      {"interval_reordered_datagrams", "First copies reordered in the interval.",
       [&](const timelineRow& r) { return count(r.reordered); }},
      {"interval_one_way_delay_p50_seconds", "The interval's first copies' one-way delay, p50.",
       [&](const timelineRow& r) { return delay(r.delayP50Us); }},
      {"interval_one_way_delay_p99_seconds", "The interval's first copies' one-way delay, p99.",
       [&](const timelineRow& r) { return delay(r.delayP99Us); }},
  };
  std::string out;
  for (const column& c : columns) {
    const std::string name = std::string(kPrefix) + c.name;
    out += "# TYPE " + name + " gauge\n# HELP " + name + " " + c.help + "\n";
    for (const namedCapture* named : read) {
      for (const timelineRow& row : named->figures.timeline) {
        if (const std::optional<double> value = c.value(row)) {
          // Seconds to the millisecond: an interval of 1 ms or more keeps
          // every row's timestamp apart.
          char at[32];
          std::snprintf(at, sizeof at, "%" PRIu64 ".%03" PRIu64, row.startUs / 1'000'000,
                        row.startUs / 1000 % 1000);
          out += name + "{" + capture + "} " + number(*value) + " " + at + "\n";
        }
      }
    }
  }
  out += "# EOF\n";
  return out;
}

std::vector<double> prometheusDelayBounds() {
  std::vector<double> bounds;
  double power = 1e-6;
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
    family(out, "records", "gauge", "Datagrams captured (lines of the capture).",
           {{capture, number(c.records)}});
    family(out, "malformed_lines", "gauge", "Lines of the capture that are no record.",
           {{capture, number(c.malformed)}});
    // A read that stopped before the end leaves figures of the part read,
    // which a push marks as such.
    family(out, "incomplete_read", "gauge",
           "1 when the read stopped before the end of the capture (figures of the part read), "
           "else 0.",
           {{capture, number(uint64_t{c.incomplete ? 1u : 0u})}});
    family(out, "receive_time_steps_back", "gauge",
           "Records received before the record above them (clock steps).",
           {{capture, number(c.timeSteppedBack)}});
    if (c.records != 0) {
      family(out, "first_receive_timestamp_seconds", "gauge",
             "The first record's receive time, seconds since the epoch.",
             {{capture, number(static_cast<double>(c.firstUs) / 1e6)}});
      family(out, "last_receive_timestamp_seconds", "gauge",
             "The last record's receive time, seconds since the epoch.",
             {{capture, number(static_cast<double>(c.lastUs) / 1e6)}});
      family(out, "duration_seconds", "gauge", "From the first receive time to the last.",
             {{capture, number(durationSeconds(c))}});
    }
    if (const std::optional<double> rate = meanRate(c)) {
      family(out, "mean_rate_datagrams_per_second", "gauge",
             "Records less one over the duration: the capture's mean rate.",
             {{capture, number(*rate)}});
    }
    if (hasSequenceFigures(c)) {
      // Each stream's series where there are several; the capture's alone otherwise.
      std::vector<std::pair<std::string, const sequenceFigures*>> of;
      if (c.streams.size() > 1) {
        for (const streamFigures& stream : c.streams) {
          of.emplace_back(capture + ",stream=\"" + std::to_string(stream.id) + "\"",
                          &stream.figures);
        }
      } else {
        of.emplace_back(capture, &c.sequence);
      }
      const auto each = [&](const std::function<std::string(const sequenceFigures&)>& value) {
        std::vector<sample> samples;
        for (const auto& [labels, figures] : of)
          samples.push_back({labels, value(*figures)});
        return samples;
      };
      family(out, "sent_datagrams", "gauge",
             "Datagrams sent: the numbers a stream spans, or the sender's count.",
             each([](const sequenceFigures& s) { return number(s.sent); }));
      family(out, "received_datagrams", "gauge", "Distinct numbers received (first copies).",
             each([](const sequenceFigures& s) { return number(s.received); }));
      family(out, "lost_datagrams", "gauge", "Numbers sent and never received.",
             each([](const sequenceFigures& s) { return number(s.lost); }));
      family(out, "loss_ratio", "gauge", "Lost over sent.",
             each([](const sequenceFigures& s) { return number(fractionOf(s.lost, s.sent)); }));
      family(out, "loss_periods", "gauge", "Runs of consecutive lost numbers.",
             each([](const sequenceFigures& s) { return number(s.lossPeriods); }));
      family(out, "reordered_datagrams", "gauge",
             "First copies that arrived below the next expected number.",
             each([](const sequenceFigures& s) { return number(s.reordered); }));
      family(out, "reordered_ratio", "gauge", "Reordered over received.",
             each([](const sequenceFigures& s) {
               return number(fractionOf(s.reordered, s.received));
             }));
      family(out, "duplicate_datagrams", "gauge", "Copies beyond the first.",
             each([](const sequenceFigures& s) { return number(s.duplicates); }));
      family(out, "duplicate_ratio", "gauge", "Duplicates over received.",
             each([](const sequenceFigures& s) {
               return number(fractionOf(s.duplicates, s.received));
             }));
    }
    if (hasDelayFigures(c)) {
      const delayHistogram& d = c.delays;
      std::vector<sample> quantiles;
      // "quantile" is a summary's label, which a gauge may not carry.
      for (const auto& [named, p] : {std::pair{"0", 0.0},
                                     {"50", 0.5},
                                     {"90", 0.9},
                                     {"99", 0.99},
                                     {"99.9", 0.999},
                                     {"100", 1.0}}) {
        const int64_t us = p == 0.0 ? d.min() : p == 1.0 ? d.max() : d.percentile(p);
        quantiles.push_back(
            {capture + ",percentile=\"" + named + "\"", number(static_cast<double>(us) / 1e6)});
      }
      family(out, "one_way_delay_percentile_seconds", "gauge",
             "One-way delay (receive time less send time) of first copies at a percentile by "
             "nearest rank: 0 is the minimum, 100 the maximum.",
             quantiles);
      family(out, "one_way_delay_mean_seconds", "gauge", "Mean one-way delay of first copies.",
             {{capture, number(d.mean() / 1e6)}});
      family(out, "one_way_delay_stddev_seconds", "gauge",
             "Standard deviation of the one-way delays (the population's).",
             {{capture, number(d.standardDeviation() / 1e6)}});
      family(out, "jitter_seconds", "gauge",
             "Interarrival jitter at the end (the largest stream's).",
             {{capture, number(c.jitterUs / 1e6)}});
      const std::vector<std::pair<std::string, const delayHistogram*>> series = {{capture, &d}};
      histogram(
          out, "delay_variation_seconds",
          "Each first copy's one-way delay less the capture's minimum. Bounds above "
          "1.048576 s are not exact: they cut the delays' 1024 sub-buckets.",
          series, [](const delayHistogram& h) { return h.min(); }, variationSumSeconds);
      if (d.min() >= 0) {
        histogram(
            out, "one_way_delay_seconds",
            "One-way delay of first copies, when none is below 0. Bounds above 1.048576 s "
            "are not exact: they cut the delays' 1024 sub-buckets.",
            series, [](const delayHistogram&) { return int64_t{0}; }, delaySumSeconds);
      }
    }
  }
  return out;
}
