#include "report_plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "figure_text.h"
#include "messages.h"
#include "report_figures.h"
#include "report_reasons.h"
#include "write_all.h"

extern char** environ;

namespace {

// A text for a gnuplot string in single quotes: printable ASCII only (others
// become '?'), the quote doubled; shown with enhanced text mode off.
std::string gnuplotText(const std::string& text) {
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    result += byte < 0x20 || byte >= 0x7f ? '?' : c;
    if (c == '\'') {
      result += '\'';
    }
  }
  return result;
}

// A curve of no size at 0 on the rate and loss panels, whose ranges start at
// 0 anyway, so that a panel whose figures are all undefined (one record: no
// length, no rate) is drawn empty rather than failing the plot. The delay
// panel has delays in some row whenever it is drawn.
constexpr const char* kAlwaysDefined =
    "$timeline using 1:(0) with points ps 0 notitle\n";  // 1: the offset

// A step for an axis from 0 to top: 1, 2 or 5 times a power of ten, giving
// at most five ticks.
uint64_t roundStep(uint64_t top) {
  for (uint64_t power = 1;; power *= 10) {
    for (const uint64_t step : {power, 2 * power, 5 * power}) {
      if (step * 5 >= top || power > UINT64_MAX / 100) {
        return step;
      }
    }
  }
}

// The points of each stream's delay distribution, a block a stream (blank
// lines between): delay and the share of first copies at or below it.
std::string cdfData(const captureFigures& capture, std::vector<uint32_t>& ids) {
  std::string data = "$cdf << EOD\n";
  char line[96];
  for (const streamDelayFigures& stream : capture.streamDelays) {
    if (stream.delays.empty()) {
      continue;
    }
    if (!ids.empty()) {
      data += "\n\n";
    }
    ids.push_back(stream.id);
    std::snprintf(line, sizeof line, "%" PRId64 " 0\n", stream.delays.min());
    data += line;
    for (int i = 1; i <= 200; ++i) {
      const double p = i / 200.0;
      std::snprintf(line, sizeof line, "%" PRId64 " %.4f\n", stream.delays.percentile(p), p);
      data += line;
    }
  }
  return data + "EOD\n";
}

}  // namespace

namespace {

// The data's columns, as gnuplot numbers them.
// x is the middle of a row's span, where each row is drawn.
struct plotColumns {
  std::string x, min, p50, p99, max, rate, lost, partial;
};

plotColumns columnsOfTheData() {
  const auto col = [](const char* key) { return std::to_string(plotColumnOf(key)); };
  return {col("middle_s"),     col("delay_min_us"), col("delay_p50_us"), col("delay_p99_us"),
          col("delay_max_us"), col("rate_per_s"),   col("lost"),         col("partial")};
}

// The timeline as an inline data block of numbers, so that nothing from the
// CSV reaches gnuplot as text; a last row too short to rate is left out of it,
// and so of every panel.
std::string timelineData(const captureFigures& capture, const plotScale& scale) {
  std::string data = "$timeline << EOD\n";
  const std::size_t rows = capture.timeline.size() - (scale.lastTooShort ? 1 : 0);
  for (std::size_t i = 0; i < rows; ++i) {
    const timelineRow& row = capture.timeline[i];
    const char* separator = "";
    for (const timelineColumn& column : timelineColumnTable()) {
      if (column.plotFormat == nullptr) {
        continue;
      }
      const figureValue value = column.read(capture, row);
      data += separator;
      data += cellText(column.plotFormat, value, "NaN");
      separator = " ";
    }
    data += "\n";
  }
  return data + "EOD\n";
}

// The one-way delay as a band from min to max with p50 and p99 in it, and the
// intervals with loss marked.
std::string delayPanel(const plotScale& scale, const plotColumns& c) {
  std::string panel = scale.logDelay ? "set logscale y\n" : "";
  if (scale.delayHighUs > scale.delayLowUs) {
    char range[96];
    std::snprintf(range, sizeof range, "set yrange [%.6g:%.6g]\n", scale.delayLowUs,
                  scale.delayHighUs);
    panel += range;
  }
  panel +=
      "set ylabel 'one-way delay (µs)'\n"
      "plot $timeline using " +
      c.x + ":" + c.min + ":" + c.max +
      " with filledcurves fs transparent solid 0.3 lc 'steelblue' "
      "title 'min to max', \\\n"
      "     $timeline using " +
      c.x + ":" + c.min +
      " with lines lw 0.5 lc 'steelblue' notitle, \\\n"
      "     $timeline using " +
      c.x + ":" + c.max +
      " with lines lw 0.5 lc 'steelblue' notitle, \\\n"
      "     $timeline using " +
      c.x + ":" + c.p50 +
      " with linespoints pt 7 ps 0.3 lc 'navy' title 'p50', \\\n"
      "     $timeline using " +
      c.x + ":" + c.p99 +
      " with linespoints pt 7 ps 0.3 lc 'dark-orange' title 'p99', \\\n"
      "     $timeline using " +
      c.x + ":($" + c.lost + " > 0 ? $" + c.p99 +
      " : 1/0) with points pt 9 ps 1.2 lc 'red' "
      "title 'interval with loss'\n";  // some row has delays: no curve of no size, no 0
  if (scale.logDelay) {
    panel += "unset logscale y\n";
  }
  return panel;
}

// The rate in datagrams/s, with room above its top; the last, partial
// interval drawn apart, or left out and said so.
std::string ratePanel(const captureFigures& capture, const plotScale& scale, const plotColumns& c) {
  char line[256];
  std::string panel = "set ylabel 'datagrams/s'\n";
  if (scale.topRate > 0) {
    std::snprintf(line, sizeof line, "set yrange [0:%.6g]\n", scale.topRate * 1.15);
    panel += line;
  } else {
    panel += "set yrange [0:*]\n";
  }
  if (scale.lastTooShort) {
    std::snprintf(
        line, sizeof line,
        "set label 2 'last interval (%.3g ms) too short to rate: left out of the plot' at "
        "graph "
        "0.99, graph 0.08 right\n",
        static_cast<double>(capture.timeline.back().lengthUs) / 1e3);
    panel += line;
  }
  return panel +
         "set format y '%g'\n"
         "plot $timeline using " +
         c.x + ":($" + c.partial + " == 0 ? $" + c.rate +
         " : 1/0) with linespoints pt 7 ps 0.3 lc 'navy' "
         "title 'rate', \\\n" +
         (scale.lastTooShort
              ? std::string()
              : "     $timeline using " + c.x + ":($" + c.partial + " != 0 ? $" + c.rate +
                    " : 1/0) with points pt 6 ps 1.5 lc 'black' "
                    "title 'last interval (partial)', \\\n") +
         "     " + std::string(kAlwaysDefined) + "unset label 2\n";
}

// The datagrams lost per interval, on round ticks; without sequence figures,
// why not.
std::string lossPanel(const captureFigures& capture, const plotScale& scale, const plotColumns& c) {
  std::string panel =
      "set xlabel 'seconds since the first receive'\n"
      "set ylabel 'datagrams lost per interval'\n"
      "set format y '%.0f'\n"
      "set yrange [0:" +
      std::to_string(scale.lossTop + (scale.lossTop + 9) / 10) + "]\n" + "set ytics " +
      std::to_string(scale.lossStep) + "\n";
  if (groupPresent(capture, figureGroup::perStreamAndTotal)) {
    return panel + "plot $timeline using " + c.x + ":" + c.lost +
           " with impulses lw 3 lc 'red' title 'lost'\n";
  }
  return panel + "set label 1 'no sequence figures: ' . '" +
         gnuplotText(reasonWords(capture.sequenceLeftOut)) +
         "' at graph 0.5, graph 0.5 center noenhanced\n"
         "plot " +
         std::string(kAlwaysDefined);
}

// Each stream's delays as a distribution: a log axis when every delay is
// above 0, so that the body and the tail both show.
std::string distributionPanel(const plotScale& scale, const std::vector<uint32_t>& ids) {
  std::string panel = std::string("set xrange [*:*]\n") +
                      (scale.logDistribution ? "set logscale x\n" : "") +
                      "unset label 1\n"
                      "set xlabel 'one-way delay (µs)'\n"
                      "set ylabel 'share of first copies at or below'\n"
                      "set yrange [0:1]\n"
                      "set ytics 0.25\n"
                      "set format y '%.2f'\n"
                      "plot ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    panel += (i == 0 ? "" : ", \\\n     ") + std::string("$cdf index ") + std::to_string(i) +
             " using 1:2 with steps lw 1.5 title 'stream " + std::to_string(ids[i]) + "'";
  }
  return panel + "\n";
}

}  // namespace

plotScale plotScaleOf(const captureFigures& capture) {
  plotScale scale;
  if (capture.timeline.empty()) {
    return scale;
  }
  const bool delay = groupPresent(capture, figureGroup::delay);
  // A last row far shorter than the rest has too few records for a rate that
  // means anything: it is left out of every panel rather than drawn as a dip.
  const timelineRow& last = capture.timeline.back();
  scale.lastTooShort =
      last.partial && last.lengthUs * 4 < capture.intervalUs && capture.timeline.size() > 1;
  // The time axis ends at the end of the last row drawn, which ends at the
  // last record.
  const timelineRow& lastDrawn =
      capture.timeline[capture.timeline.size() - (scale.lastTooShort ? 2 : 1)];
  scale.endSeconds = rowOffsetSeconds(capture, lastDrawn) + rowLengthSeconds(lastDrawn);
  bool everyMinPositive = true;  // a log scale shows no band that reaches 0 or below
  std::vector<double> p50s;
  double lowestP50 = 0;
  uint64_t mostLost = 0;
  for (std::size_t i = 0; i < capture.timeline.size() - (scale.lastTooShort ? 1 : 0); ++i) {
    const timelineRow& row = capture.timeline[i];
    everyMinPositive = everyMinPositive && (!row.delayMinUs || *row.delayMinUs > 0);
    if (delay && row.delayP50Us && row.delayP99Us) {
      const auto p50 = static_cast<double>(*row.delayP50Us);
      lowestP50 = p50s.empty() ? p50 : std::min(lowestP50, p50);
      p50s.push_back(p50);
      scale.largestP99Us = std::max(scale.largestP99Us, static_cast<double>(*row.delayP99Us));
    }
    if (const std::optional<double> rate = rowRate(row);
        rate && !(row.partial && scale.lastTooShort)) {
      scale.topRate = std::max(scale.topRate, *rate);
    }
    mostLost = std::max(mostLost, row.lost);
  }
  // A log scale when the tail is far above the middle, so that both show.
  std::sort(p50s.begin(), p50s.end());
  const double medianP50 = p50s.empty() ? 0 : p50s[p50s.size() / 2];
  scale.logDelay = everyMinPositive && medianP50 > 0 && scale.largestP99Us > 20 * medianP50;
  if (!scale.logDelay && !p50s.empty()) {
    // Half as much again as the p50s and p99s span, or 10 us at least, about them.
    const double span = scale.largestP99Us - lowestP50;
    const double margin = (std::max(10.0, 1.5 * span) - span) / 2;
    scale.delayLowUs = lowestP50 - margin;
    scale.delayHighUs = scale.largestP99Us + margin;
  }
  // Whole-number ticks, at least five of them, however few were lost.
  scale.lossStep = roundStep(std::max<uint64_t>(5, mostLost));
  scale.lossTop =
      (std::max<uint64_t>(5, mostLost) + scale.lossStep - 1) / scale.lossStep * scale.lossStep;
  scale.logDistribution = true;
  for (const streamDelayFigures& stream : capture.streamDelays) {
    scale.logDistribution =
        scale.logDistribution && (stream.delays.empty() || stream.delays.min() > 0);
  }
  return scale;
}

const char* const kPlotExtensions = ".png, .svg or .pdf";

std::optional<plotFormat> plotFormatOf(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
    return std::nullopt;
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == "png") {
    return plotFormat::png;
  }
  if (extension == "svg") {
    return plotFormat::svg;
  }
  if (extension == "pdf") {
    return plotFormat::pdf;
  }
  return std::nullopt;
}

namespace {

// gnuplot's terminal for the format, at the same proportions in each: 1200
// by height pixels, or as many hundredths of an inch for the PDF, whose
// fonts are in points.
std::string terminalLine(plotFormat format, int height) {
  const std::string pixels = "1200," + std::to_string(height);
  switch (format) {
    case plotFormat::svg:
      return "set terminal svg size " + pixels + " font ',10' background '#ffffff'\n";
    case plotFormat::pdf:
      return "set terminal pdfcairo size 12in," + std::to_string(height / 100) + "in font ',8'\n";
    case plotFormat::png:
      break;
  }
  return "set terminal pngcairo size " + pixels + " font ',10'\n";
}

}  // namespace

// gnuplot's script: the data, then the panels on the scale worked out once,
// the file name only as a title made safe by gnuplotText. The plot goes to
// gnuplot's standard output. Four panels: three on one time axis, which ends
// where the data does (the delay band, the rate, the datagrams lost), then
// each stream's delay distribution.
std::string plotScript(const captureFigures& capture, const std::string& name, plotFormat format) {
  const bool delay = groupPresent(capture, figureGroup::delay);
  const bool sequence = groupPresent(capture, figureGroup::perStreamAndTotal);
  const plotScale scale = plotScaleOf(capture);
  std::vector<uint32_t> cdfIds;
  const std::string cdf = delay ? cdfData(capture, cdfIds) : "";
  const bool distribution = !cdfIds.empty();
  std::string script =
      terminalLine(format, distribution ? 1300 : 1000) + cdf + timelineData(capture, scale);
  char line[256];
  std::snprintf(line, sizeof line, "%" PRIu64 " datagrams, %s lost, %.3f s", capture.records,
                sequence ? std::to_string(capture.sequence.lost).c_str() : "unknown",
                durationSeconds(capture));
  script += "set multiplot layout " + std::to_string((delay ? 3 : 2) + (distribution ? 1 : 0)) +
            ",1 title '" + gnuplotText(name) + ": " + line + "' noenhanced\n";
  if (scale.endSeconds > 0) {
    std::snprintf(line, sizeof line, "set xrange [0:%.6f]\n", scale.endSeconds);
    script += line;
  }
  script +=
      "set grid\n"
      "set lmargin 14\n"
      "set rmargin 30\n"
      "set key outside right top\n"
      "set xlabel ''\n"
      "set mxtics\n";
  const plotColumns columns = columnsOfTheData();
  if (delay) {
    script += delayPanel(scale, columns);
  }
  script += ratePanel(capture, scale, columns) + lossPanel(capture, scale, columns);
  if (distribution) {
    script += distributionPanel(scale, cdfIds);
  }
  script += "unset multiplot\n";
  return script;
}

namespace {

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Runs gnuplot with script on its standard input, out as its standard output
// and messages as its standard error (kept off the terminal: its warnings
// are shown only when the plot fails); returns an error text, empty on success.
std::string runGnuplot(const std::string& script, int out, int messages) {
  int toGnuplot[2];
  if (pipe2(toGnuplot, O_CLOEXEC) != 0) {
    return systemError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toGnuplot[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, messages, STDERR_FILENO);
  char name[] = "gnuplot";
  char* const argv[] = {name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toGnuplot[0]);
  if (spawned != 0) {
    close(toGnuplot[1]);
    return spawned == ENOENT
               ? "--plot needs gnuplot, which is not on the PATH (Debian: gnuplot-nox; "
                 "tools/install-deps installs it)"
               : "gnuplot: " + std::string(std::strerror(spawned));
  }
  // gnuplot may stop reading early, on an error of its own: that is told by
  // its status, not by a SIGPIPE here or by the write's error.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  writeAll(toGnuplot[1], script.data(), script.size());
  close(toGnuplot[1]);
  sigaction(SIGPIPE, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "gnuplot failed (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): no plot written";
  }
  return "";
}

// What gnuplot said, as one quoted line, from the start of its messages.
std::string gnuplotSaid(int messages) {
  char text[512];
  const ssize_t got = pread(messages, text, sizeof text, 0);
  if (got <= 0) {
    return "";
  }
  std::string said(text, static_cast<std::size_t>(got));
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
    said.pop_back();
  }
  return said.empty() ? "" : ": gnuplot said " + quoted(said);
}

}  // namespace

std::string plotTimeline(const captureFigures& capture, const std::string& path,
                         const std::string& name) {
  if (capture.timelineLeftOut) {
    return "no plot: " + reasonWords(capture.timelineLeftOut);
  }
  if (capture.timeline.empty()) {
    return "no plot: the capture has no records";
  }
  const std::optional<plotFormat> format = plotFormatOf(path);
  if (!format) {
    return "no plot: " + quoted(path) + " does not end in " + kPlotExtensions;
  }
  std::string temporary = path + ".XXXXXX";
  const int out = mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    return systemError(path);
  }
  // mkostemp makes the file private; a plot is as readable as any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(out, 0666 & ~mask);
  char messagesPath[] = "/tmp/capture-report-gnuplot.XXXXXX";
  const int messages = mkostemp(messagesPath, O_CLOEXEC);
  if (messages < 0) {
    close(out);
    unlink(temporary.c_str());
    return systemError("a file for gnuplot's messages");
  }
  unlink(messagesPath);  // read through the descriptor, gone when it closes
  std::string error = runGnuplot(plotScript(capture, name, *format), out, messages);
  if (!error.empty()) {
    error += gnuplotSaid(messages);
  }
  close(messages);
  if (error.empty() && fsync(out) != 0) {
    error = systemError(path);
  }
  if (close(out) != 0 && error.empty()) {
    error = systemError(path);
  }
  if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    error = systemError(path);
  }
  if (!error.empty()) {
    unlink(temporary.c_str());
  }
  return error;
}
