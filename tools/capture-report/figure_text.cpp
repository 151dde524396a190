/*
 * Turns a figure's value into text by the type it holds: a number or a string goes through the
 * printf format, while a yes stands for the format itself. The format's conversion must match the
 * type held, since snprintf gets the value as it is.
 */
#include "figure_text.h"

#include <algorithm>
#include <cstdio>

std::string formatValue(const char* format, const figureValue& value, double scale,
                        const char* otherwise) {
  const std::string instead = otherwise != nullptr ? otherwise : "";
  if (std::holds_alternative<std::monostate>(value)) {
    return instead;
  }
  if (const bool* yes = std::get_if<bool>(&value)) {
    return *yes ? format : instead;
  }
  if (const auto* lines = std::get_if<std::vector<std::string>>(&value)) {
    std::string text;
    for (const std::string& line : *lines) {
      if (!text.empty()) {
        text += '\n';
      }
      // The recursion gives every line the whole format, and takes neither scale nor otherwise:
      // the lines are strings, to which scale does not apply.
      text += formatValue(format, line);
    }
    return text.empty() ? instead : text;
  }
  char text[256];
  int length = 0;
  if (const auto* u = std::get_if<uint64_t>(&value)) {
    length = std::snprintf(text, sizeof text, format, *u);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    length = std::snprintf(text, sizeof text, format, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    length = std::snprintf(text, sizeof text, format, *d * scale);
  } else {
    const std::string& s = std::get<std::string>(value);
    std::string result(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, s.c_str())),
                       '\0');
    std::snprintf(result.data(), result.size() + 1, format, s.c_str());
    return result;
  }
  return std::string(text, static_cast<std::size_t>(std::min<int>(length, sizeof text - 1)));
}

std::string cellText(const char* format, const figureValue& value, const char* none) {
  // Taken before formatValue, which would answer a yes with the format's own text.
  if (const bool* yes = std::get_if<bool>(&value)) {
    return *yes ? "1" : "0";
  }
  return formatValue(format, value, 1, none);
}
