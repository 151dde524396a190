// The hints of a capture's report: where it may not be what its sender
// meant, and the option that would read it as meant.
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// Where the capture may not be what its sender meant, a line each: a count
// that --sent gave and most arrivals lie outside, streams that look like one
// counter.
std::vector<std::string> captureHints(const captureFigures& capture);
