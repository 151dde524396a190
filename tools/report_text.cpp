#include "report_text.h"

#include <cinttypes>

namespace {

void printSequence(std::FILE* out, const sequenceFigures& s) {
  std::fprintf(out, "sent: %" PRIu64 "\n", s.sent);
  std::fprintf(out, "lost: %" PRIu64 " (%.3f%%)\n", s.lost, percentOf(s.lost, s.sent));
  std::fprintf(
      out, "loss periods: %" PRIu64 ", mean length %.1f, longest %" PRIu64 "\n", s.lossPeriods,
      s.lossPeriods == 0 ? 0.0 : static_cast<double>(s.lost) / s.lossPeriods, s.longestLossPeriod);
  std::fprintf(out, "reordered: %" PRIu64 " (%.3f%%), largest extent %s%" PRIu64 "\n", s.reordered,
               percentOf(s.reordered, s.received), s.extentAtLeast ? "at least " : "",
               s.largestExtent);
  std::fprintf(out, "duplicates: %" PRIu64 " (%.3f%%)\n", s.duplicates,
               percentOf(s.duplicates, s.received));
}

// A cell of the table, or "-" for a figure that is not there.
std::string cell(bool present, uint64_t value) {
  return present ? std::to_string(value) : "-";
}
std::string cell(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

// A field of a CSV line, quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

}  // namespace

double percentOf(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

double meanRate(const captureFigures& capture) {
  const double seconds = static_cast<double>(capture.lastUs - capture.firstUs) / 1e6;
  return seconds > 0 ? static_cast<double>(capture.records - 1) / seconds : 0.0;
}

void printReport(std::FILE* out, const captureFigures& capture) {
  std::fprintf(out, "records: %" PRIu64 "\n", capture.records);
  if (capture.records == 0) {
    return;
  }
  std::fprintf(out, "first receive: %" PRIu64 " us (%s)\n", capture.firstUs,
               isoTime(capture.firstUs).c_str());
  std::fprintf(out, "last receive: %" PRIu64 " us (%s)\n", capture.lastUs,
               isoTime(capture.lastUs).c_str());
  std::fprintf(out, "duration: %.6f s\n",
               static_cast<double>(capture.lastUs - capture.firstUs) / 1e6);
  std::fprintf(out, "mean rate: %.1f datagrams/s\n", meanRate(capture));
  if (capture.timeSteppedBack != 0) {
    std::fprintf(out, "receive time stepped back: %" PRIu64 " times\n", capture.timeSteppedBack);
  }
  if (!capture.notLoadgen.empty()) {
    // Columns that are no loadgen stream give figures that mean nothing.
    std::fprintf(out, "not a loadgen stream (%s): sequence and delay figures left out\n",
                 capture.notLoadgen.c_str());
    return;
  }
  if (!capture.streams.empty()) {
    std::fprintf(out, "streams: %zu\n", capture.streams.size());
  }
  if (capture.streams.size() > 1) {
    for (const auto& [id, s] : capture.streams) {
      std::fprintf(out,
                   "stream %" PRIu32 ": sent %" PRIu64 " lost %" PRIu64 " reordered %" PRIu64
                   " duplicates %" PRIu64 " jitter %.1f us\n",
                   id, s.sent, s.lost, s.reordered, s.duplicates, s.jitterUs);
    }
  }
  printSequence(out, capture.total);
  const delayCounts& d = capture.delays;
  const int64_t lowest = d.begin()->first;
  std::fprintf(out,
               "one-way delay us: min %" PRId64 " p50 %" PRId64 " p90 %" PRId64 " p99 %" PRId64
               " p99.9 %" PRId64 " max %" PRId64 "\n",
               lowest, percentile(d, 0.50), percentile(d, 0.90), percentile(d, 0.99),
               percentile(d, 0.999), d.rbegin()->first);
  std::fprintf(out, "delay variation us: p50 %" PRId64 " p99 %" PRId64 "\n",
               percentile(d, 0.50) - lowest, percentile(d, 0.99) - lowest);
  std::fprintf(out, "jitter us: %.1f\n", capture.total.jitterUs);
}

void printTimelineTable(std::FILE* out, const captureFigures& capture) {
  if (!capture.timelineLeftOut.empty()) {
    std::fprintf(out, "timeline left out: %s\n", capture.timelineLeftOut.c_str());
    return;
  }
  if (capture.intervalUs == 0) {
    return;
  }
  const bool loadgen = capture.notLoadgen.empty();
  std::fprintf(out, "timeline, %g s intervals:\n", static_cast<double>(capture.intervalUs) / 1e6);
  std::fprintf(out, "%10s  %-27s %10s %12s %8s %10s %9s %9s\n", "offset_s", "start (UTC)",
               "records", "rate/s", "lost", "reordered", "p50_us", "p99_us");
  for (const timelineRow& row : capture.timeline) {
    std::fprintf(out, "%10.3f  %-27s %10" PRIu64 " %12.1f %8s %10s %9s %9s\n",
                 static_cast<double>(row.startUs - capture.firstUs) / 1e6,
                 isoTime(row.startUs).c_str(), row.records,
                 static_cast<double>(row.records) * 1e6 / static_cast<double>(capture.intervalUs),
                 cell(loadgen, row.lost).c_str(), cell(loadgen, row.reordered).c_str(),
                 cell(loadgen ? row.delayP50Us : std::nullopt).c_str(),
                 cell(loadgen ? row.delayP99Us : std::nullopt).c_str());
  }
}

void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures) {
  std::fputs(
      "file,start_us,start_utc,offset_s,records,rate_per_s,lost,reordered,delay_p50_us,"
      "delay_p99_us\n",
      out);
  for (const auto& [name, capture] : captures) {
    const bool loadgen = capture.notLoadgen.empty();
    const auto blank = [](const std::string& text) { return text == "-" ? "" : text; };
    for (const timelineRow& row : capture.timeline) {
      std::fprintf(out, "%s,%" PRIu64 ",%s,%.6f,%" PRIu64 ",%.1f,%s,%s,%s,%s\n",
                   csvField(name).c_str(), row.startUs, isoTime(row.startUs).c_str(),
                   static_cast<double>(row.startUs - capture.firstUs) / 1e6, row.records,
                   static_cast<double>(row.records) * 1e6 / static_cast<double>(capture.intervalUs),
                   blank(cell(loadgen, row.lost)).c_str(),
                   blank(cell(loadgen, row.reordered)).c_str(),
                   blank(cell(loadgen ? row.delayP50Us : std::nullopt)).c_str(),
                   blank(cell(loadgen ? row.delayP99Us : std::nullopt)).c_str());
    }
  }
}
