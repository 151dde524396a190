// capture-report's output for people (the report and the timeline as a
// table) and for spreadsheets (the timeline as CSV).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "capture_analysis.h"

// A capture's figures under the name it was read by.
struct namedCapture {
  std::string name;  // the path as given, "-" for standard input
  captureFigures figures;
  std::string error;  // why it could not be read at all; then there are no figures
};

void printReport(std::FILE* out, const captureFigures& capture);
void printTimelineTable(std::FILE* out, const captureFigures& capture);
// One header line, then a row for each interval of each capture.
void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures);
