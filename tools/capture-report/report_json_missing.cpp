// The JSON outputs for a build without nlohmann-json: capture-report then
// says that --format json, --format ndjson, --merge and --steps (which reads
// loadgen's JSON summary) are not available.
#include "capture_merge.h"
#include "report_json.h"
#include "report_ndjson.h"
#include "sweep_summary.h"

bool jsonReportAvailable() {
  return false;
}

std::string jsonLines(const std::vector<namedCapture>&, const std::string&) {
  return "";
}

std::string jsonReport(const std::vector<namedCapture>&, const captureFigures&,
                       const reportContext&) {
  return "";
}

bool mergeAvailable() {
  return false;
}

int mergeDocuments(const std::vector<std::string>&, bool, const reportContext&) {
  return 1;
}

bool sweepSummaryAvailable() {
  return false;
}

std::shared_ptr<sweepSummary> parseSweepSummary(const std::string&, std::string& error) {
  error = "this build reads no JSON";
  return nullptr;
}

std::shared_ptr<sweepSummary> readSweepSummary(const std::string&, std::string& error) {
  error =
      "this build has no --steps: nlohmann-json was missing when it was configured (Debian: "
      "nlohmann-json3-dev)";
  return nullptr;
}
