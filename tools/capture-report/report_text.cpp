/*
 * Prints captures as text for reading and their timelines as CSV. What is shown, in which format
 * and mostly in which order comes from the figure and timeline column tables; the code here walks
 * them and decides where stream lines, sweep steps and line ends fall. The report's pieces all go
 * through one lineWriter, which remembers whether a line is open, so a block that needs a fresh
 * line ends the open one first.
 */
#include "report_text.h"

#include <algorithm>
#include <cinttypes>

#include "capture_names.h"
#include "figure_text.h"
#include "name_encoding.h"
#include "report_figures.h"
#include "report_reasons.h"

namespace {

// Writes the lines of a figure's text pieces, starting a line where a piece
// says so and ending the last one.
struct lineWriter {
  std::FILE* out;
  bool inLine = false;

  // A piece that is hidden or formats to nothing leaves the open line alone, even if it is marked
  // to start a line; the next piece then carries on that line unless it starts one itself.
  void piece(const textPiece& text, const figureValue& value, const figureSource& from) {
    if (text.format == nullptr || (text.shown != nullptr && !text.shown(from))) {
      return;
    }
    const std::string shown = formatValue(text.format, value, text.scale, text.otherwise);
    if (shown.empty()) {
      return;
    }
    if (text.startsLine) {
      end();
    }
    std::fputs(shown.c_str(), out);
    inLine = true;
  }
  // Does nothing when no line is open, so calling it twice in a row leaves no blank line.
  void end() {
    if (inLine) {
      std::fputc('\n', out);
      inLine = false;
    }
  }
};

// A stream's line: its figures' stream pieces.
void printStreamLine(lineWriter& writer, const captureFigures& capture,
                     const streamFigures& stream) {
  // Carries the stream's own sequence figures and delays, so the same read functions that give the
  // capture's values in printReport give this stream's here.
  const figureSource from{capture, stream.figures, &stream, delaysOfStream(capture, stream.id)};
  for (const figure& f : captureFigureTable()) {
    if (f.group == figureGroup::perStreamAndTotal || f.group == figureGroup::perStreamOnly) {
      writer.piece(f.streamText, f.read(from), from);
    }
  }
  writer.end();
}

// A field of a CSV line, quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string& text) {
  // A quote inside is doubled: a"b,c becomes "a""b,c".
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

// The table's columns in their order.
std::vector<const timelineColumn*> tableColumns() {
  std::vector<const timelineColumn*> columns;
  for (const timelineColumn& column : timelineColumnTable()) {
    // Position 0 keeps a column out of the table; its suffix, if it has one, is still printed
    // after the row.
    if (column.textPosition != 0) {
      columns.push_back(&column);
    }
  }
  std::sort(columns.begin(), columns.end(), [](const timelineColumn* a, const timelineColumn* b) {
    return a->textPosition < b->textPosition;
  });
  return columns;
}

// The width is a minimum: longer text is not cut but pushes the rest of its row to the right.
void printPadded(std::FILE* out, const timelineColumn& column, const std::string& text) {
  std::fprintf(out, "%s%*s", column.textBefore, column.textWidth, text.c_str());
}

// A step's row of the sweep's table: its figures' pieces.
void printStepLine(lineWriter& writer, const captureFigures& capture, const stepFigures& step) {
  figureSource from{capture, capture.sequence, nullptr};
  from.step = &step;
  for (const figure& f : captureFigureTable()) {
    if (f.group == figureGroup::perStep) {
      writer.piece(f.text, f.read(from), from);
    }
  }
  writer.end();
}

}  // namespace

// Walks the figure table once. The first present figure of the stream group brings out all stream
// lines, and the first of the step group all step rows, so the table's order places both blocks
// among the capture's own lines.
void printReport(std::FILE* out, const captureFigures& capture) {
  lineWriter writer{out};
  const figureSource total{capture, capture.sequence, nullptr};
  bool streamsShown = false;
  bool stepsShown = false;
  for (const figure& f : captureFigureTable()) {
    if (f.group == figureGroup::perStreamOnly || !groupPresent(capture, f.group)) {
      continue;
    }
    if (f.group == figureGroup::perStep) {
      if (!stepsShown) {
        stepsShown = true;
        writer.end();
        // Relies on the groupPresent test above, as sweep is not checked again here.
        for (const stepFigures& step : capture.sweep->steps) {
          printStepLine(writer, capture, step);
        }
      }
      continue;
    }
    if (f.group == figureGroup::perStreamAndTotal && !streamsShown) {
      streamsShown = true;
      // A lone stream gets no line of its own, so its perStreamOnly figures are not printed.
      if (capture.streams.size() > 1) {
        writer.end();
        for (const streamFigures& stream : capture.streams) {
          printStreamLine(writer, capture, stream);
        }
      }
    }
    writer.piece(f.text, f.read(total), total);
  }
  writer.end();
}

void printTimelineTable(std::FILE* out, const captureFigures& capture, bool shown) {
  // Comes before the test of shown, so the reason is printed even when no table was asked for.
  if (capture.timelineLeftOut) {
    std::fprintf(out, "timeline left out: %s\n", reasonWords(capture.timelineLeftOut).c_str());
    return;
  }
  if (!shown || capture.intervalUs == 0) {
    return;
  }
  std::fprintf(out, "timeline, %g s intervals:\n", static_cast<double>(capture.intervalUs) / 1e6);
  const std::vector<const timelineColumn*> columns = tableColumns();
  for (const timelineColumn* column : columns) {
    printPadded(out, *column, column->textHeader);
  }
  std::fputc('\n', out);
  for (const timelineRow& row : capture.timeline) {
    for (const timelineColumn* column : columns) {
      printPadded(out, *column, cellText(column->textFormat, column->read(capture, row), "-"));
    }
    // Suffixes follow the last cell in the column table's order, not by textPosition.
    for (const timelineColumn& column : timelineColumnTable()) {
      if (column.textSuffix != nullptr && column.shownInRow(row)) {
        std::fputs(formatValue(column.textSuffix, column.read(capture, row)).c_str(), out);
      }
    }
    std::fputc('\n', out);
  }
}

void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures) {
  std::string header = "file";
  for (const timelineColumn& column : timelineColumnTable()) {
    if (column.inFiles) {
      header += ',';
      header += column.key;
    }
  }
  std::fprintf(out, "%s\n", header.c_str());
  for (const namedCapture& named : captures) {
    const captureFigures& capture = named.figures;
    for (const timelineRow& row : capture.timeline) {
      std::string line = csvField(named.name);
      for (const timelineColumn& column : timelineColumnTable()) {
        // The same test as for the header keeps fields under their names, and a missing value
        // still takes up an empty field.
        if (column.inFiles) {
          line += ',';
          line += cellText(column.csvFormat, column.read(capture, row), "");
        }
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
}

void printTextReports(std::FILE* out, const std::vector<namedCapture>& captures,
                      const captureFigures& total, bool timelineShown) {
  // Counts unreadable captures too: of three with one unreadable, the heading says "total of 2
  // captures (1 more could not be read)".
  const bool several = captures.size() > 1;
  std::size_t unreadable = 0;
  for (const namedCapture& capture : captures) {
    if (several) {
      std::fprintf(out, "== %s\n", nameAsText(captureLabel(capture.name)).c_str());
    }
    if (!capture.error.empty()) {
      std::fprintf(out, "cannot read: %s\n", capture.error.c_str());
      ++unreadable;
      continue;
    }
    printReport(out, capture.figures);
    printTimelineTable(out, capture.figures, timelineShown);
    if (capture.figures.malformed != 0) {
      std::fprintf(out, "malformed lines: %" PRIu64 "\n", capture.figures.malformed);
    }
  }
  if (several) {
    std::fprintf(out, "== total of %zu captures", captures.size() - unreadable);
    if (unreadable != 0) {
      std::fprintf(out, " (%zu more could not be read)", unreadable);
    }
    std::fprintf(out, "\n");
    printReport(out, total);
  }
}
