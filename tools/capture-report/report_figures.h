// The figures of capture-report's outputs, each described once: its key, how
// the text shows it, which figures it needs and how it is read from a
// capture's finished figures. The text report, the JSON document, the
// timeline's table and CSV, the plot's data and the metrics formats all walk
// these tables, so that a new figure is one row here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture_analysis.h"
#include "iso_time.h"

// A figure's value: none (not there), a count, a signed number, a real, a yes
// or no, a text, or texts (a line each).
using figureValue = std::variant<std::monostate, uint64_t, int64_t, double, bool, std::string,
                                 std::vector<std::string>>;

// Where a figure belongs: the capture itself; each stream's and the capture's
// total (the sequence figures, and the jitter, which the JSON's sequence
// object holds beside them); each stream's alone (its number and its
// delays); the one-way delay; the delay variation; a total's alone (of the
// captures it adds up). A group's figures are there only when the capture
// has them: sequence figures, or delay figures.
// A sweep's (--steps): its result, in the capture's figures; each step's, a
// row of its table; and a total's word on the steps it leaves out, there
// only when it left some out.
enum class figureGroup {
  capture,
  perStreamAndTotal,
  perStreamOnly,
  delay,
  delayVariation,
  total,
  sweep,
  perStep,
  sweepTotal
};

// What a figure is read from.
struct figureSource {
  const captureFigures& capture;
  const sequenceFigures& sequence;  // the capture's total, or the stream's
  const streamFigures* stream;      // the stream, for a stream's line
  // The stream's delays and jitter, nullptr for the capture's or a stream
  // without first copies (delaysOfStream).
  const streamDelayFigures* streamDelay = nullptr;
  const stepFigures* step = nullptr;  // the step, for a step's row
};

// How a figure shows in a line of text: its value through format (a yes:
// the format itself; a no or none: otherwise), times scale.
struct textPiece {
  const char* format = nullptr;  // nullptr: not in the text
  bool startsLine = false;
  bool (*shown)(const figureSource&) = nullptr;  // nullptr: whenever its group is there
  const char* otherwise = nullptr;
  double scale = 1;  // 100 for a ratio shown as a percentage
};

// The unit of a figure's value as the analysis holds it, which each metrics
// format turns into its own: Prometheus writes base units (seconds, a
// "_seconds" suffix), InfluxDB keeps microseconds as exact integers (an
// "_us" suffix).
enum class metricUnit { none, microseconds, seconds, perSecond, timestampMicroseconds };

// How the metrics formats carry a figure: its stem, the same in every
// family and measurement (a JSON key's words, without its unit), its unit
// and its help. The rows of one family that a label tells apart (the
// percentiles) name the family's stem and their label's value.
struct metric {
  const char* stem = nullptr;  // nullptr: the metrics formats leave it out
  metricUnit unit = metricUnit::none;
  const char* help = nullptr;
  const char* family = nullptr;      // the shared family's stem; nullptr: the figure's own
  const char* label = nullptr;       // the label that tells its rows apart
  const char* labelValue = nullptr;  // this row's value of it
  bool streamsOnly = false;          // each stream's alone: the capture's is another row's
};

struct figure {
  const char* key;  // in the JSON document; nullptr for a line of the text alone
  figureGroup group;
  figureValue (*read)(const figureSource&);
  textPiece text;        // in the report, for the capture or the total
  textPiece streamText;  // in a stream's line, when there are several
  metric metrics = {};   // in the metrics formats
};

// In the order of the text; the JSON document's keys are sorted.
std::span<const figure> captureFigureTable();

// A column of the timeline: the same key in the CSV and the JSON rows.
struct timelineColumn {
  const char* key;
  figureValue (*read)(const captureFigures&, const timelineRow&);  // none where it does not apply
  bool inFiles = false;                                            // in the CSV and the JSON rows
  const char* csvFormat = nullptr;                                 // its cell in the CSV
  const char* plotFormat = nullptr;  // in the plot's data; nullptr: not there
  int textPosition = 0;              // its place in the table from 1; 0: not there
  const char* textHeader = nullptr;
  int textWidth = 0;  // negative: aligned left
  const char* textBefore = "";
  const char* textFormat = nullptr;  // its cell in the table
  const char* textSuffix = nullptr;  // after the cells, for a row that shownInRow
  bool (*shownInRow)(const timelineRow&) = nullptr;
  metric metrics = {};  // in the metrics formats' timelines
};

// In the order of the CSV.
std::span<const timelineColumn> timelineColumnTable();
// The column's number in the plot's data ($N), from 1; 0 for none.
int plotColumnOf(const char* key);

// The delays and jitter of the capture's stream id, nullptr when it has none.
const streamDelayFigures* delaysOfStream(const captureFigures& capture, uint32_t id);

// Whether the capture has sequence figures to show: none were left out, and a
// stream arrived or the sender's count names one.
bool hasSequenceFigures(const captureFigures& capture);
// Whether it has delay figures: records, none left out.
bool hasDelayFigures(const captureFigures& capture);
// Whether it has a sweep's steps (--steps): a capture, never a total.
bool hasSweepFigures(const captureFigures& capture);
// Whether a figure of this group is there for this capture.
bool groupPresent(const captureFigures& capture, figureGroup group);

// part / whole, 0 when whole is.
double fractionOf(uint64_t part, uint64_t whole);
// Seconds from the first receive time to the last; negative when the last is earlier.
double durationSeconds(const captureFigures& capture);
// Records a second between the first and the last receive time; none when
// that span is not positive.
std::optional<double> meanRate(const captureFigures& capture);
// A timeline row's start in seconds after the first record, its rate over its
// own length (none when that is 0) and that length.
double rowOffsetSeconds(const captureFigures& capture, const timelineRow& row);
std::optional<double> rowRate(const timelineRow& row);
double rowLengthSeconds(const timelineRow& row);
