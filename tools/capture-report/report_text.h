// capture-report's output for people (the report and the timeline as a
// table) and for spreadsheets (the timeline as CSV).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "capture_analysis.h"

void printReport(std::FILE* out, const captureFigures& capture);
void printTimelineTable(std::FILE* out, const captureFigures& capture, bool shown = true);
// One header line, then a row for each interval of each capture.
void printTimelineCsv(std::FILE* out, const std::vector<namedCapture>& captures);

// Each capture's report, under a "== name" line when there are several, then
// their total; a capture that could not be read says why.
void printTextReports(std::FILE* out, const std::vector<namedCapture>& captures,
                      const captureFigures& total, bool timelineShown);
