// The report in InfluxDB's line protocol, at microsecond precision
// (precision=u): a point for the capture (measurement udp_capture) and for
// each of its streams (udp_capture_stream) at its first receive time (a
// capture without records: its file's modification time, or the report's time
// for standard input), and one for each row of the timeline
// (udp_capture_interval) at the row's start, tagged by the capture's label and the stream, every
// figure of the JSON report a field of its type. The total gets no point: a store sums the captures
// itself.
#pragma once

#include <string>
#include <vector>

#include "capture_analysis.h"

// A name (a label, a path) as a tag or field of the line protocol holds it:
// encoded as the JSON encodes names, then a line feed as \n, an empty name
// as \0, and a name ending in a backslash with \_ after it, since no tag
// value can be empty, hold a line feed or end in a backslash. Distinct names
// stay distinct. Not yet escaped for the line protocol.
std::string influxName(const std::string& name);

// The lines, or, in error, why they cannot be written (two captures of one
// label, whose rows would overwrite each other; a count past int64).
std::string influxLines(const std::vector<namedCapture>& captures, const std::string& label,
                        std::string& error);
