// The JSON outputs for a build without nlohmann-json: capture-report then
// says that --format json, --format ndjson and --merge are not available.
#include "capture_merge.h"
#include "report_json.h"
#include "report_ndjson.h"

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
