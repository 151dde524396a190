// The report in the Prometheus text format: one exposition, untimestamped, of
// each capture's figures as gauges in base units (seconds, ratios), walked
// from the figure rows (report_figures.h): a series per capture labelled by
// its label (the host), each stream's in families of their own, always
// labelled by stream, and the delays as histograms on fixed 1-2-5 bounds.
// The total is left out: a store sums the captures itself, and would count
// it twice.
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// A sample's value as the format spells it: the shortest text that reads
// back as the same double, and +Inf, -Inf and NaN.
std::string prometheusNumber(double value);

// The bounds of the delay histograms, in seconds: 1, 2 and 5 times each
// power of ten from a microsecond to 500 s.
std::vector<double> prometheusDelayBounds();

// The exposition, or, in error, why it cannot be written (two captures of
// one label, whose series would be one).
std::string prometheusExposition(const std::vector<namedCapture>& captures,
                                 const std::string& label, std::string& error);

// The timeline as OpenMetrics for backfill: each row's figures as samples
// timestamped at the row's start (seconds, to the millisecond), family by
// family and each series in time order, ending in "# EOF". The same refusal
// as the exposition's.
std::string openMetricsTimeline(const std::vector<namedCapture>& captures, const std::string& label,
                                std::string& error);
