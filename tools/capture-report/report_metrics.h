// What the metrics formats and the JSON lines share: a figure's field name
// (its stem and its unit's suffix), a double's shortest text, and the one
// capture that a format knowing captures by their label alone can write.
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"
#include "report_figures.h"

// A figure's field: its stem with the suffix of the unit its value keeps
// (microseconds as exact integers: "_us"; "_s", "_per_s"), or its JSON key
// for a figure the metrics rows do not name (a reason, a yes or no).
std::string metricFieldName(const char* key, const metric& m);

// The shortest decimal text that reads back as the same double.
std::string shortestText(double value);

// The captures that were read, for a format that knows a capture by its label
// alone: none, and why in error, when there are several (one label for all,
// shown, and what two of one label would do, clash).
std::vector<const namedCapture*> onlyCaptureOfLabel(const std::vector<namedCapture>& captures,
                                                    const char* format, const std::string& shown,
                                                    const char* clash, std::string& error);
