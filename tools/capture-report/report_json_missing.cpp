// jsonReport for a build without nlohmann-json: capture-report then says that
// --format json is not available.
#include "report_json.h"

bool jsonReportAvailable() {
  return false;
}

std::string jsonReport(const std::vector<namedCapture>&, const captureFigures&,
                       const reportContext&) {
  return "";
}
