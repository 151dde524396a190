/*
 * Stateless helpers name a figure's field, write a double as text and pick the one readable
 * capture.
 */
#include "report_metrics.h"

#include <charconv>

std::string metricFieldName(const char* key, const metric& m) {
  if (m.stem == nullptr) {
    return key;
  }
  // A stem x gives x_us in microseconds and x_per_s per second; any other unit leaves the stem
  // bare.
  const char* suffix =
      m.unit == metricUnit::microseconds || m.unit == metricUnit::timestampMicroseconds ? "_us"
      : m.unit == metricUnit::seconds                                                   ? "_s"
      : m.unit == metricUnit::perSecond                                                 ? "_per_s"
                                                                                        : "";
  return std::string(m.stem) + suffix;
}

std::string shortestText(double value) {
  char text[40];
  // to_chars adds no terminating null, so the returned end pointer bounds the string.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::vector<const namedCapture*> onlyCaptureOfLabel(const std::vector<namedCapture>& captures,
                                                    const char* format, const std::string& shown,
                                                    const char* clash, std::string& error) {
  std::vector<const namedCapture*> read;
  for (const namedCapture& capture : captures) {
    if (capture.error.empty())
      read.push_back(&capture);
  }
  // Unreadable captures are not counted, so one good file among failed ones passes. The pointers
  // lead into captures, which must outlive them.
  if (read.size() > 1) {
    error = std::string("--format ") + format + " knows each capture by its label (" + shown +
            " for all " + std::to_string(read.size()) + " here), and two captures of one label " +
            clash + ": give one capture";
    read.clear();
  }
  return read;
}
