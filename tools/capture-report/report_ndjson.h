// The report as JSON lines: one flat JSON object a line, each capture's in
// order, for stores and pipelines that read one object a line. A capture's
// line ("event": "capture"), then a line for each of its streams ("stream")
// and for each row of its timeline ("row"); every line carries the label and
// the file, and its figures under the names the metrics formats give them
// (stem and unit suffix, report_metrics.h). The total gets no line: a store
// sums the captures itself. Keys listed in capture-report(1), JSON LINES.
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// The lines (empty when this build has no JSON library); a capture that
// could not be read is a capture's line of its label, file and error alone.
std::string jsonLines(const std::vector<namedCapture>& captures, const std::string& label);
