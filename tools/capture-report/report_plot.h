// The timeline drawn by gnuplot as a PNG, an SVG or a PDF: the delay band
// above, the rate and the datagrams lost below, and each stream's delay
// distribution.
#pragma once

#include <optional>
#include <string>

#include "capture_analysis.h"

// The plot's scale, worked out once from the figures, for every panel.
struct plotScale {
  double endSeconds = 0;         // where the time axis ends: at the end of the last row drawn
  double largestP99Us = 0;       // of the rows with delays
  bool logDelay = false;         // the delay axis is logarithmic
  bool lastTooShort = false;     // the last row, too short to rate, is left out of every panel
  double topRate = 0;            // the highest rate drawn; 0: none
  uint64_t lossStep = 1;         // the loss axis' tick step: 1, 2 or 5 times a power of ten
  uint64_t lossTop = 5;          // and its top, a multiple of the step
  bool logDistribution = false;  // the distributions' delay axis is logarithmic
  // A linear delay axis: from below every row's p50 to above every row's p99,
  // at most twice their span and never narrower than 10 us; the band beyond
  // it is cut off. Both 0 on a log axis, or without delays.
  double delayLowUs = 0;
  double delayHighUs = 0;
};
plotScale plotScaleOf(const captureFigures& capture);

// What the plot is written as, by the end of its file's name.
enum class plotFormat { png, svg, pdf };
// The format that path's name ends in (.png, .svg or .pdf, in either case);
// nothing for any other name.
std::optional<plotFormat> plotFormatOf(const std::string& path);
// The names' ends that plotFormatOf knows, for a refusal: ".png, .svg or .pdf".
extern const char* const kPlotExtensions;

// The gnuplot script that draws it (the timeline as data in it), for the tests.
std::string plotScript(const captureFigures& capture, const std::string& name,
                       plotFormat format = plotFormat::png);

// Writes the plot to path, in the format its name ends in (plotFormatOf);
// returns an error text, empty on success. The file appears only once
// gnuplot has drawn it, so a failure leaves an older one be. name is the
// capture's, for the title.
std::string plotTimeline(const captureFigures& capture, const std::string& path,
                         const std::string& name);
