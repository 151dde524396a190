// The whole report as one JSON document (keys listed in capture-report(1), JSON).
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// Whether this build has a JSON library.
bool jsonReportAvailable();

// What the document says of its own making.
struct reportContext {
  std::string label;          // the host's, or --label's: each capture's
  analysisSettings settings;  // how the captures were read, which a merge must match
  std::string version;
  std::vector<std::string> commandLine;
  std::string generatedUtc;
  bool timelineShown = true;  // false: a timeline made for the plot alone
};

// The document (empty when this build has no JSON library): each capture's
// figures, identity (file, label, fingerprint) and state, and their total.
std::string jsonReport(const std::vector<namedCapture>& captures, const captureFigures& total,
                       const reportContext& context);
