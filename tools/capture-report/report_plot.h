// The timeline drawn by gnuplot as a PNG: the delay band above, the rate and
// the datagrams lost below, and each stream's delay distribution.
#pragma once

#include <string>

#include "capture_analysis.h"

// The gnuplot script that draws it (the timeline as data in it), for the tests.
std::string plotScript(const captureFigures& capture, const std::string& name);

// Writes the plot to path; returns an error text, empty on success. The file
// appears only once gnuplot has drawn it, so a failure leaves an older one be.
// name is the capture's, for the title.
std::string plotTimeline(const captureFigures& capture, const std::string& path,
                         const std::string& name);
