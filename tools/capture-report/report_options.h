// capture-report's command line: its options, a row each, and its usage.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_analysis.h"
#include "option_table.h"
#include "report_formats.h"

struct reportOptions {
  analysisSettings settings;  // settings.intervalUs: --interval's, 0 without it
  const outputFormat* format = &outputFormats()[0];
  std::string plotPath;
  std::vector<std::string> files;
  std::string label;                // --label; empty: the host's name
  bool merge = false;               // the files are JSON documents to merge
  std::size_t jobs = 0;             // threads to read with; 0: one a file up to the CPUs
  std::string stepsFile;            // --steps: loadgen's summary of a sweep
  std::optional<double> lossBound;  // --loss-bound
  bool help = false;
  bool version = false;
};

// The rows, in the order of --help.
std::span<const optionRow<reportOptions>> reportOptionRows();

// The text of --help: the formats' words from their rows.
std::string reportUsage();
