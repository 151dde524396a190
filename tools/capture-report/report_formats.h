// The formats of --format, a row each: what each needs and its writer.
// capture-report's usage, its choices, its refusals and its dispatch are
// read from these rows, so that a new format is a row here and a writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "capture_analysis.h"
#include "report_json.h"

// What a format's writer is given.
struct reportInput {
  const std::vector<namedCapture>& captures;
  const captureFigures& total;
  const reportContext& context;
};

// A format of --format, a row each: its word, its words in --help, what it
// needs, whether --merge writes it, and its writer. The usage, the choices,
// the refusals and the dispatch are all read from here, so that a new format
// is a row and a writer.
struct outputFormat {
  const char* word;
  const char* usage;                   // in --help, after the word
  uint64_t minIntervalUs = 0;          // writes the timeline: --interval of this or more
  const char* tooShort = nullptr;      // why a shorter --interval is refused
  bool needsJson = false;              // this build's JSON library (and a merge writes JSON)
  bool fingerprint = false;            // names each capture by its records too
  const char* mergeRefusal = nullptr;  // nullptr: --merge writes it
  bool warnsTimelineLeftOut = false;   // says which captures' timelines it left out
  // Writes the report: why it cannot, empty when it did.
  std::string (*write)(std::FILE* out, const reportInput& in) = nullptr;
};

// In the order of --help; the first is the default.
std::span<const outputFormat> outputFormats();

// Why a merge writes no timeline, which --interval and --plot are refused with too.
inline constexpr const char* kMergeHasNoTimeline =
    "a merge has no timeline (a document carries none): --interval, --plot and --format csv read "
    "CSV files";

// The words of the formats, joined as "a, b or c": every one, or those that
// --merge writes.
std::string formatWords(bool mergedOnly, const char* comma = ", ", const char* last = " or ");
// Their words and usage in --help, joined so.
std::string formatUsageWords();
