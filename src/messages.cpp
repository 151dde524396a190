#include "messages.h"

#include <unistd.h>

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

// What the terminal's current line holds, as far as standard error is
// concerned. Never other than closed when standard error is not a terminal.
enum class screenLine { closed, openOnOutput, openOnProgress };
screenLine currentLine = screenLine::closed;

// One line, formatted whole first, so that it reaches standard error in one
// write, however long the quoted names in it are. A line that the screen has
// left open is ended first, with a line feed in the same write.
void printLine(const std::string& start, const char* format, va_list arguments,
               bool endLine = true) {
  std::string line = currentLine != screenLine::closed ? "\n" : "";
  line += start;
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  const std::size_t prefix = line.size();
  line.resize(prefix + static_cast<std::size_t>(std::max(length, 0)) + 1);
  std::vsnprintf(line.data() + prefix, line.size() - prefix, format, arguments);
  if (endLine) {
    line.back() = '\n';
  } else {
    line.pop_back();
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  currentLine = endLine ? screenLine::closed : screenLine::openOnProgress;
}

}  // namespace

void noteOpenLine() {
  currentLine = standardErrorIsTerminal() ? screenLine::openOnOutput : screenLine::closed;
}

void endOpenLineOnTerminals() {
  if (currentLine == screenLine::openOnOutput && isatty(STDOUT_FILENO) == 1) {
    std::fputc('\n', stderr);
    currentLine = screenLine::closed;
  }
}

bool standardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void printProgress(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  printLine(std::string(currentProgramName) + ": ", format, arguments, false);
  va_end(arguments);
}

void endProgressLine() {
  if (currentLine == screenLine::openOnProgress) {
    std::fputc('\n', stderr);
    currentLine = screenLine::closed;
  }
}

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
