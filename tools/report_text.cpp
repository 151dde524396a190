#include "report_text.h"

#include <array>
#include <cinttypes>

namespace {

void printSequence(std::FILE* out, const sequenceFigures& s) {
  std::fprintf(out, "sent: %" PRIu64 "\n", s.sent);
  std::fprintf(out, "lost: %" PRIu64 " (%.3f%%)\n", s.lost, 100 * fractionOf(s.lost, s.sent));
  std::fprintf(out, "loss periods: %" PRIu64 ", mean length %.1f, longest %" PRIu64 "\n",
               s.lossPeriods, fractionOf(s.lost, s.lossPeriods), s.longestLossPeriod);
  std::fprintf(out, "reordered: %" PRIu64 " (%.3f%%), largest extent %s%" PRIu64 "\n", s.reordered,
               100 * fractionOf(s.reordered, s.received), s.extentAtLeast ? "at least " : "",
               s.largestExtent);
  std::fprintf(out, "duplicates: %" PRIu64 " (%.3f%%)\n", s.duplicates,
               100 * fractionOf(s.duplicates, s.received));
}

// A row's lost, reordered, delay p50 and p99, with none for each figure that
// is not there: all four when the capture is no loadgen stream.
std::array<std::string, 4> rowCells(const captureFigures& capture, const timelineRow& row,
                                    const char* none) {
  if (!capture.notLoadgen.empty()) {
    return {none, none, none, none};
  }
  const auto shown = [&](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string(none);
  };
  return {std::to_string(row.lost), std::to_string(row.reordered), shown(row.delayP50Us),
          shown(row.delayP99Us)};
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
  const delaySummary d = summarizeDelays(capture.delays);
  std::fprintf(out,
               "one-way delay us: min %" PRId64 " p50 %" PRId64 " p90 %" PRId64 " p99 %" PRId64
               " p99.9 %" PRId64 " max %" PRId64 "\n",
               d.min, d.p50, d.p90, d.p99, d.p999, d.max);
  std::fprintf(out, "delay variation us: p50 %" PRId64 " p99 %" PRId64 "\n", d.p50 - d.min,
               d.p99 - d.min);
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
  std::fprintf(out, "timeline, %g s intervals:\n", static_cast<double>(capture.intervalUs) / 1e6);
  std::fprintf(out, "%10s  %-27s %10s %12s %8s %10s %9s %9s\n", "offset_s", "start (UTC)",
               "records", "rate/s", "lost", "reordered", "p50_us", "p99_us");
  for (const timelineRow& row : capture.timeline) {
    const auto cells = rowCells(capture, row, "-");
    std::fprintf(out, "%10.3f  %-27s %10" PRIu64 " %12.1f %8s %10s %9s %9s\n",
                 rowOffsetSeconds(capture, row), isoTime(row.startUs).c_str(), row.records,
                 rowRate(capture, row), cells[0].c_str(), cells[1].c_str(), cells[2].c_str(),
                 cells[3].c_str());
  }
}

void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures) {
  std::fputs(
      "file,start_us,start_utc,offset_s,records,rate_per_s,lost,reordered,delay_p50_us,"
      "delay_p99_us\n",
      out);
  for (const auto& [name, capture] : captures) {
    for (const timelineRow& row : capture.timeline) {
      const auto cells = rowCells(capture, row, "");
      std::fprintf(out, "%s,%" PRIu64 ",%s,%.6f,%" PRIu64 ",%.1f,%s,%s,%s,%s\n",
                   csvField(name).c_str(), row.startUs, isoTime(row.startUs).c_str(),
                   rowOffsetSeconds(capture, row), row.records, rowRate(capture, row),
                   cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), cells[3].c_str());
    }
  }
}
