// The total's figures as the JSON document writes them, for the documents
// that a merge writes too (report_json.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include "capture_analysis.h"

nlohmann::json totalJson(const captureFigures& total);
