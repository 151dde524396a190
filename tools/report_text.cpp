/*
 * Writes capture figures as plain text to a stream the caller provides: a line-by-line report, an
 * aligned timeline table and a CSV of timelines. printReport goes from general to specific and
 * returns as soon as the remaining figures cannot exist, leaving the overall sequence counts to
 * printSequence. Both timeline printers take their cells from rowCells, which puts the caller's
 * placeholder where a figure is missing, so table and CSV agree on what is there. Nothing is kept
 * between calls.
 */
#include "report_text.h"

#include <array>
#include <cinttypes>

namespace {

// The percentages have different bases: loss is measured against sent, reordering and duplicates
// against received. With 3 lost of 200 sent the loss line shows 1.500%.
void printSequence(std::FILE* out, const sequenceFigures& s) {
  std::fprintf(out, "sent: %" PRIu64 "%s\n", s.sent,
               s.sentFromSender ? " (the sender's count)" : "");
  if (s.beyondSent) {
    std::fprintf(out,
                 "beyond the sender's count: numbers outside it arrived, and sent spans them\n");
  }
  std::fprintf(out, "lost: %" PRIu64 " (%.3f%%)\n", s.lost, 100 * fractionOf(s.lost, s.sent));
  // The mean length is lost datagrams per loss period: 5 lost in 2 periods print as 2.5.
  std::fprintf(out, "loss periods: %" PRIu64 ", mean length %.1f, longest %" PRIu64 "\n",
               s.lossPeriods, fractionOf(s.lost, s.lossPeriods), s.longestLossPeriod);
  std::fprintf(out, "reordered: %" PRIu64 " (%.3f%%), largest extent %s%" PRIu64 "\n", s.reordered,
               100 * fractionOf(s.reordered, s.received), s.extentAtLeast ? "at least " : "",
               s.largestExtent);
  std::fprintf(out, "duplicates: %" PRIu64 " (%.3f%%)\n", s.duplicates,
               100 * fractionOf(s.duplicates, s.received));
  if (s.tooLate != 0) {
    std::fprintf(out,
                 "too late to tell: %" PRIu64 " (arrived more than %" PRIu64
                 " numbers behind the highest: neither received nor duplicates)\n",
                 s.tooLate, kToldApart);
  }
}

// A row's rate, lost, reordered, delay p50 and p99, with none for each figure
// that is not there.
std::array<std::string, 5> rowCells(const captureFigures& capture, const timelineRow& row,
                                    const char* none) {
  const auto shown = [&](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string(none);
  };
  std::array<std::string, 5> cells;
  const std::optional<double> rate = rowRate(row);
  char text[32];
  // The text is formatted even without a rate, with 0 standing in, but the next line then takes
  // the placeholder instead.
  std::snprintf(text, sizeof text, "%.1f", rate.value_or(0));
  cells[0] = rate ? text : none;
  // An empty reason text means the figures are there; the same test decides the two delay cells
  // below.
  const bool sequence = capture.noSequence.empty();
  cells[1] = sequence ? std::to_string(row.lost) : none;
  cells[2] = sequence ? std::to_string(row.reordered) : none;
  const bool delay = capture.noDelay.empty();
  cells[3] = delay ? shown(row.delayP50Us) : none;
  cells[4] = delay ? shown(row.delayP99Us) : none;
  return cells;
}

// A field of a CSV line, quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string& text) {
  // A field without special characters goes out unchanged. Otherwise it is wrapped in quotes and
  // each inner quote is doubled: a"b,c becomes "a""b,c".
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
  if (!capture.incomplete.empty()) {
    std::fprintf(out, "incomplete: %s\n", capture.incomplete.c_str());
  }
  // The first and last receive times mean something only once there is a record.
  if (capture.records != 0) {
    std::fprintf(out, "first receive: %" PRIu64 " us (%s)\n", capture.firstUs,
                 isoTime(capture.firstUs).c_str());
    std::fprintf(out, "last receive: %" PRIu64 " us (%s)\n", capture.lastUs,
                 isoTime(capture.lastUs).c_str());
    std::fprintf(out, "duration: %.6f s\n", durationSeconds(capture));
    if (const std::optional<double> rate = meanRate(capture)) {
      std::fprintf(out, "mean rate: %.1f datagrams/s\n", *rate);
    } else {
      std::fprintf(out, "mean rate: - (the last receive is not after the first)\n");
    }
    if (capture.timeSteppedBack != 0) {
      std::fprintf(out, "receive time stepped back: %" PRIu64 " times\n", capture.timeSteppedBack);
    }
  }
  const bool delay = capture.noDelay.empty();
  // The reason is printed only for a capture with records; an empty one says no more than its
  // count.
  if (!capture.noSequence.empty()) {
    if (capture.records != 0) {
      std::fprintf(out, "sequence figures left out: %s\n", capture.noSequence.c_str());
    }
  } else if (hasSequenceFigures(capture)) {
    if (!capture.streams.empty()) {
      std::fprintf(out, "streams: %zu\n", capture.streams.size());
    }
    // A single stream gets no line of its own, only the totals that follow.
    if (capture.streams.size() > 1) {
      for (const auto& [id, s, delays] : capture.streams) {
        std::fprintf(out,
                     "stream %" PRIu32 ": sent %" PRIu64 " lost %" PRIu64
                     " (%.3f%%) reordered %" PRIu64 " duplicates %" PRIu64,
                     id, s.sent, s.lost, 100 * fractionOf(s.lost, s.sent), s.reordered,
                     s.duplicates);
        // A stream may have no delays although the capture has some; its line then ends after the
        // duplicates.
        if (delay && !delays.empty()) {
          std::fprintf(out, " delay p50 %" PRId64 " p99 %" PRId64 " us jitter %.1f us",
                       delays.percentile(0.50), delays.percentile(0.99), s.jitterUs);
        }
        std::fputc('\n', out);
      }
    }
    printSequence(out, capture.total);
  }
  // This test stands after the sequence block, so a capture without records still gets its
  // sequence figures when hasSequenceFigures holds. Below it, delays can be summarized without an
  // empty case.
  if (capture.records == 0) {
    return;
  }
  if (!delay) {
    std::fprintf(out, "delay figures left out: %s\n", capture.noDelay.c_str());
    return;
  }
  const delaySummary d = summarizeDelays(capture.delays);
  std::fprintf(out,
               "one-way delay us: min %" PRId64 " p50 %" PRId64 " p90 %" PRId64 " p99 %" PRId64
               " p99.9 %" PRId64 " max %" PRId64 "\n",
               d.min, d.p50, d.p90, d.p99, d.p999, d.max);
  // Transit time cannot be negative, so the size of the smallest delay is a lower bound on the
  // clock offset: a min of -350 means at least 350 us.
  if (d.min < 0) {
    // A datagram cannot arrive before it was sent: the clocks are apart.
    std::fprintf(out,
                 "clocks: the receiver's is at least %" PRId64
                 " us behind the sender's (a delay below 0)\n",
                 -d.min);
  }
  // Measured from the smallest delay, so a constant clock offset drops out: min -350, p50 -300 and
  // p99 150 give 50 and 500.
  std::fprintf(out, "delay variation us: p50 %" PRId64 " p99 %" PRId64 "\n", d.p50 - d.min,
               d.p99 - d.min);
  std::fprintf(out, "jitter us: %.1f\n", capture.total.jitterUs);
}

// There are three outcomes: a reason line when the timeline was left out, no output when no
// interval is set, otherwise the table.
void printTimelineTable(std::FILE* out, const captureFigures& capture) {
  if (!capture.timelineLeftOut.empty()) {
    std::fprintf(out, "timeline left out: %s\n", capture.timelineLeftOut.c_str());
    return;
  }
  if (capture.intervalUs == 0) {
    return;
  }
  std::fprintf(out, "timeline, %g s intervals:\n", static_cast<double>(capture.intervalUs) / 1e6);
  // These widths must match those of the row format below, or the headings drift off their
  // columns. A width is a minimum, so a longer cell pushes the rest of its row to the right
  // instead of being cut.
  std::fprintf(out, "%10s  %-27s %10s %12s %8s %10s %9s %9s\n", "offset_s", "start (UTC)",
               "records", "rate/s", "lost", "reordered", "p50_us", "p99_us");
  for (const timelineRow& row : capture.timeline) {
    const auto cells = rowCells(capture, row, "-");
    std::fprintf(out, "%10.3f  %-27s %10" PRIu64 " %12s %8s %10s %9s %9s",
                 rowOffsetSeconds(capture, row), isoTime(row.startUs).c_str(), row.records,
                 cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), cells[3].c_str(),
                 cells[4].c_str());
    // A partial row's rate is taken over its own length, so that length is printed beside it.
    if (row.partial) {
      std::fprintf(out, "  partial: %.6f s", rowLengthSeconds(row));
    }
    std::fputc('\n', out);
  }
}

// The header names must stay in step with the order of arguments in the row format below. A
// capture with an empty timeline adds no rows, and no reason for that is written here.
void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures) {
  std::fputs(
      "file,start_us,start_utc,offset_s,records,rate_per_s,lost,reordered,delay_p50_us,"
      "delay_p99_us,length_s,partial\n",
      out);
  // The names bind by position to the members of namedCapture, so reordering that struct changes
  // what they refer to.
  for (const auto& [name, capture, error] : captures) {
    for (const timelineRow& row : capture.timeline) {
      // Missing figures become empty cells, which keeps the column count the same in every row.
      const auto cells = rowCells(capture, row, "");
      // The name is the one column with free text from outside, so it is the one that goes through
      // csvField.
      std::fprintf(out, "%s,%" PRIu64 ",%s,%.6f,%" PRIu64 ",%s,%s,%s,%s,%s,%.6f,%d\n",
                   csvField(name).c_str(), row.startUs, isoTime(row.startUs).c_str(),
                   rowOffsetSeconds(capture, row), row.records, cells[0].c_str(), cells[1].c_str(),
                   cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), rowLengthSeconds(row),
                   row.partial ? 1 : 0);
    }
  }
}
