// A figure's value as text, the one step from a value to text that the text
// report, the timeline's table and CSV, and the plot's data all take.
#pragma once

#include <string>

#include "report_figures.h"

// The value as text through a printf format (a yes: the format, a no or
// none: otherwise, or "" when that is nullptr; texts: a line each).
std::string formatValue(const char* format, const figureValue& value, double scale = 1,
                        const char* otherwise = nullptr);
// A timeline cell as text: none as given, a yes as 1 and a no as 0.
std::string cellText(const char* format, const figureValue& value, const char* none);
