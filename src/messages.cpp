#include "messages.h"

#include <algorithm>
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

const char* currentProgramName = "server";

// One line, formatted whole first, so that it reaches standard error in one
// write, however long the quoted names in it are.
void printLine(std::string line, const char* format, va_list arguments) {
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  const std::size_t prefix = line.size();
  line.resize(prefix + static_cast<std::size_t>(std::max(length, 0)) + 1);
  std::vsnprintf(line.data() + prefix, line.size() - prefix, format, arguments);
  line.back() = '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void setProgramName(const char* name) {
  currentProgramName = name;
}

void printError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  printLine(std::string(currentProgramName) + ": ", format, arguments);
  va_end(arguments);
}

void printWarning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  printLine(std::string(currentProgramName) + ": warning: ", format, arguments);
  va_end(arguments);
}

std::string dropWarning(uint64_t drops) {
  const bool one = drops == 1;
  return std::to_string(drops) + (one ? " datagram was" : " datagrams were") +
         " dropped by the kernel before " + (one ? "it" : "they") +
         " could be received (socket receive buffer full)";
}
