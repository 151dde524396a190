// The whole report as one JSON document (keys listed in capture-report(1), JSON).
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// Whether this build has a JSON library.
bool jsonReportAvailable();

// What the document says of its own making.
struct reportContext {
  std::string version;
  std::vector<std::string> commandLine;
  std::string generatedUtc;
  bool timelineShown = true;  // false: a timeline made for the plot alone
};

// The document (empty when this build has no JSON library).
std::string jsonReport(const std::vector<namedCapture>& captures, const captureFigures& total,
                       const reportContext& context);
