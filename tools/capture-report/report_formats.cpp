/*
 * Ties each word of --format to the function that writes it. A row's write takes the output stream
 * and the reportInput, and hands back an empty string or the reason it wrote nothing. The text,
 * JSON, NDJSON and CSV rows end in an empty string whatever they are given; the metrics rows go
 * through writeRefusable, which can return a reason. The functions at the end build their word
 * lists from the same rows, so the order of the rows shows in them.
 */
#include "report_formats.h"

#include "report_influx.h"
#include "report_ndjson.h"
#include "report_prometheus.h"
#include "report_text.h"

namespace {

// The metrics formats' writers, which may refuse (two captures of one label).
template <std::string (*lines)(const std::vector<namedCapture>&, const std::string&, std::string&)>
std::string writeRefusable(std::FILE* out, const reportInput& in) {
  // The whole text is built before anything goes to out, so a refusal leaves the output untouched
  // instead of cut off halfway.
  std::string refused;
  const std::string text = lines(in.captures, in.context.label, refused);
  if (refused.empty()) {
    std::fputs(text.c_str(), out);
  }
  return refused;
}

constexpr const char* kMetricsWhereRead =
    "--merge writes the total as text or json; the metrics formats write each capture where it "
    "is read";

// Designated initializers have to keep the order of outputFormat's members, and a member left out
// keeps its default: without mergeRefusal, --merge writes the format. Intervals are in
// microseconds, so the 1000 of openmetrics is its 1 ms, while the 1 of csv takes whatever is not
// zero.
const outputFormat kFormats[] = {
    {.word = "text",
     .usage = "(the default)",
     .write =
         [](std::FILE* out, const reportInput& in) {
           printTextReports(out, in.captures, in.total, in.context.timelineShown);
           return std::string();
         }},
    {.word = "json",
     .usage = "(the whole report)",
     .needsJson = true,
     .fingerprint = true,
     .write =
         [](std::FILE* out, const reportInput& in) {
           std::fputs(jsonReport(in.captures, in.total, in.context).c_str(), out);
           return std::string();
         }},
    {.word = "ndjson",
     .usage = "(JSON lines: a capture's, its streams' and its rows')",
     .needsJson = true,
     .fingerprint = true,
     .mergeRefusal = "--merge writes the total as text or json; --format ndjson writes each "
                     "capture where it is read, and no total",
     .write =
         [](std::FILE* out, const reportInput& in) {
           std::fputs(jsonLines(in.captures, in.context.label).c_str(), out);
           return std::string();
         }},
    {.word = "csv",
     .usage = "(the timeline; needs --interval)",
     .minIntervalUs = 1,
     .mergeRefusal = kMergeHasNoTimeline,
     .warnsTimelineLeftOut = true,
     .write =
         [](std::FILE* out, const reportInput& in) {
           printTimelineCsv(out, in.captures);
           return std::string();
         }},
    {.word = "prometheus",
     .usage = "(one capture's figures in the Prometheus text format)",
     .mergeRefusal = kMetricsWhereRead,
     .write = writeRefusable<prometheusExposition>},
    {.word = "openmetrics",
     .usage = "(its timeline for backfill; needs --interval of 1ms or more)",
     .minIntervalUs = 1000,
     .tooShort = "an --interval of 1ms or more: its timestamps are in milliseconds, and shorter "
                 "rows would share one",
     .mergeRefusal = kMetricsWhereRead,
     .write = writeRefusable<openMetricsTimeline>},
    {.word = "influx",
     .usage = "(InfluxDB line protocol, microseconds: precision=u)",
     .fingerprint = true,
     .mergeRefusal = kMetricsWhereRead,
     .write = writeRefusable<influxLines>},
};

}  // namespace

std::span<const outputFormat> outputFormats() {
  return kFormats;
}

// Filters before joining, because the last separator depends on how many words remain: with
// mergedOnly and the default separators, "text or json".
std::string formatWords(bool mergedOnly, const char* comma, const char* last) {
  std::vector<const char*> words;
  for (const outputFormat& format : kFormats) {
    if (!mergedOnly || format.mergeRefusal == nullptr) {
      words.push_back(format.word);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    joined += i == 0 ? "" : i + 1 == words.size() ? last : comma;
    joined += words[i];
  }
  return joined;
}

std::string formatUsageWords() {
  std::string joined;
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    // The first entry gets no separator and the last gets " or ", as in "text (the default), json
    // (the whole report), ...".
    joined += i == 0 ? "" : i + 1 == std::size(kFormats) ? " or " : ", ";
    joined += std::string(kFormats[i].word) + " " + kFormats[i].usage;
  }
  return joined;
}
