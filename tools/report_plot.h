// The timeline drawn by gnuplot as a PNG: delay p50 and p99 above, the rate
// with the lost datagrams below.
#pragma once

#include <string>

#include "capture_analysis.h"

// Writes the plot to path; returns an error text, empty on success. The file
// appears only once gnuplot has drawn it, so a failure leaves an older one be.
std::string plotTimeline(const captureFigures& capture, const std::string& path);
