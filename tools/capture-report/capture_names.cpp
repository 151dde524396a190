/*
 * Turns input names into display text; only an exact "-" is special.
 */
#include "capture_names.h"

#include "messages.h"

std::string captureLabel(const std::string& name) {
  return name == "-" ? "standard input" : name;
}

// Quoting tells a file named "standard input" from "-".
std::string shownName(const std::string& name) {
  return name == "-" ? captureLabel(name) : quoted(name);
}
