#include "messages.h"

#include <cstdarg>
#include <cstdio>

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

namespace {

// One line, formatted whole first, so that it reaches standard error in one write.
void printLine(const char* prefix, const char* format, va_list arguments) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::fprintf(stderr, "%s%s\n", prefix, text);
}

}  // namespace

void printError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  printLine("server: ", format, arguments);
  va_end(arguments);
}

void printWarning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  printLine("server: warning: ", format, arguments);
  va_end(arguments);
}
