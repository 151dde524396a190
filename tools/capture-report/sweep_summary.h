// Reading a sweep's steps from loadgen's JSON summary (--format json of a
// loadgen --sweep): its "steps", each with its rate asked, the sender's rate,
// its count, whether the sender fell short, and each stream's first number
// and count. Checked whole before any capture is read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "capture_steps.h"

// The most steps a summary may hold: loadgen's sweeps have at most these.
constexpr std::size_t kMaxSweepSteps = 1000;

// Whether this build reads them (it needs nlohmann-json).
bool sweepSummaryAvailable();

// The steps of the summary in text, read from the file named file (for the
// words); null, and why in error (without the file's name), when it is no
// summary of a sweep or its steps do not hold together.
std::shared_ptr<sweepSummary> parseSweepSummary(const std::string& text, std::string& error);

// The file's steps; null, and why in error (naming the file), when it cannot
// be read or parseSweepSummary refuses it.
std::shared_ptr<sweepSummary> readSweepSummary(const std::string& path, std::string& error);
